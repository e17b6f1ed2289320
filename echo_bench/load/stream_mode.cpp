// stream: each connection writes whole --size messages as fast as the echo
// returns, at most a window ahead of it; no message is timed.
#include "load/load_mode.h"

#include <algorithm>

namespace {

class stream : public load_mode {
public:
  explicit stream(const options &o)
      : size_(o.size),
        // Four messages, and at least 64 KiB: large sends keep both ends'
        // cost per byte low.
        window_(o.window != 0
                    ? o.window
                    : std::max<size_t>(4 * o.size, size_t{64} << 10)) {}
  size_t made_ahead() const override { return window_; }
  unsigned long long send_limit(const connection &c) const override {
    // Whole messages only, as a client writing messages would.
    const unsigned long long room = c.echoed + window_ - c.sent;
    return c.sent + room / size_ * size_;
  }
  bool message_done(const connection &) const override { return false; }
  bool timed() const override { return false; }

private:
  size_t size_, window_;
};

} // namespace

std::unique_ptr<load_mode> stream_mode(const options &o) {
  return std::make_unique<stream>(o);
}
