// connect: each message on a connection of its own: connect, send one
// --size message (a pingpong message), check its echo, close, and again.
// What it measures is the server's accept path: connections a second, and
// the time from the start of the connect to the last byte of the echo.
#include "load/load_mode.h"

namespace {

class connect_each : public load_mode {
public:
  explicit connect_each(const options &o) : message_(pingpong_mode(o)) {}
  size_t made_ahead() const override { return message_->made_ahead(); }
  // Nothing goes out until the connection is made.
  unsigned long long send_limit(const connection &c) const override {
    return c.connecting ? c.sent : message_->send_limit(c);
  }
  bool message_done(const connection &c) const override {
    return !c.connecting && message_->message_done(c);
  }
  bool connection_per_message() const override { return true; }

private:
  const std::unique_ptr<load_mode> message_; // its rules on each connection
};

} // namespace

std::unique_ptr<load_mode> connect_mode(const options &o) {
  return std::make_unique<connect_each>(o);
}
