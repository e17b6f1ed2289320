// connect: each message on a connection of its own: connect, send one
// --size message, check its echo, close, and again. What it measures is
// the server's accept path: connections a second, and the time from the
// start of the connect to the last byte of the echo.
#include "load_mode.h"

namespace {

class connect_each : public load_mode {
public:
  explicit connect_each(const options &o) : size_(o.size) {}
  size_t made_ahead() const override { return size_; }
  unsigned long long send_limit(const connection &c) const override {
    return c.connecting ? c.sent : c.message_end;
  }
  bool message_done(const connection &c) const override {
    return !c.connecting && c.echoed == c.message_end;
  }
  bool connection_per_message() const override { return true; }

private:
  size_t size_;
};

} // namespace

std::unique_ptr<load_mode> connect_mode(const options &o) {
  return std::make_unique<connect_each>(o);
}
