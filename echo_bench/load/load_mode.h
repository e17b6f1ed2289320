// What a mode decides, each in a file of its own: how far a connection may
// send ahead of its echo, and what completes a message. The run loop
// (run/run_loop.cpp) asks; it knows no mode by name.
//
//   pingpong: one message in flight per connection (pingpong_mode.cpp)
//   stream:   writes as the echo returns, a window ahead (stream_mode.cpp)
//   connect:  connect, one message, close, again (connect_mode.cpp)
#ifndef BENCH_LOAD_MODE_H
#define BENCH_LOAD_MODE_H

#include <cstddef>
#include <memory>

#include "connections/connection.h"
#include "options/bench_options.h"

class load_mode {
public:
  virtual ~load_mode() = default;
  // How many bytes of its stream a connection makes ahead at most.
  virtual size_t made_ahead() const = 0;
  // The stream position up to which c may have sent by now.
  virtual unsigned long long send_limit(const connection &c) const = 0;
  // True when c's echo so far completes the message it is on: its round
  // trip is measured from c.message_start. A mode without messages (a
  // stream) never completes one.
  virtual bool message_done(const connection &c) const = 0;
  // True when every message has a connection of its own.
  virtual bool connection_per_message() const { return false; }
  // False for a mode whose messages are not timed (a stream).
  virtual bool timed() const { return true; }
};

// The mode o asks for, by its name.
std::unique_ptr<load_mode> make_mode(const options &o);

std::unique_ptr<load_mode> pingpong_mode(const options &o);
std::unique_ptr<load_mode> stream_mode(const options &o);
std::unique_ptr<load_mode> connect_mode(const options &o);

#endif
