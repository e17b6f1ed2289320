// pingpong: one message of --size bytes in flight per connection; it is
// complete when its last byte is back.
#include "load/load_mode.h"

namespace {

class pingpong : public load_mode {
public:
  explicit pingpong(const options &o) : size_(o.size) {}
  size_t made_ahead() const override { return size_; }
  unsigned long long send_limit(const connection &c) const override {
    return c.message_end;
  }
  bool message_done(const connection &c) const override {
    return c.echoed == c.message_end;
  }

private:
  size_t size_;
};

} // namespace

std::unique_ptr<load_mode> pingpong_mode(const options &o) {
  return std::make_unique<pingpong>(o);
}
