// Round trips that wait for this side's delayed acknowledgement. A server
// that writes an echo in pieces without TCP_NODELAY sends the first piece
// at once and holds the rest (Nagle's algorithm) until that piece is
// acknowledged, which the client's system puts off by its delayed
// acknowledgement time: 40 ms on Linux, 200 ms on Windows. The figures are
// the server's, honestly measured; this says why they are what they are.
#ifndef BENCH_NAGLE_SIGNATURE_H
#define BENCH_NAGLE_SIGNATURE_H

#include <cstddef>
#include <vector>

#include "platform/clock.h"

// The delayed acknowledgement's time on Linux and on Windows, and how far
// a busy machine may stretch it either way: the window the manual pages
// state.
constexpr double DELAYED_ACK_US[] = {40e3, 200e3};
constexpr double DELAYED_ACK_EARLY_US = 5e3, DELAYED_ACK_LATE_US = 20e3;

// Whether one message's echo looks held for an acknowledgement: its first
// bytes came after first_us, its last after last_us (both from when the
// message began), and the wait between the two is a delayed
// acknowledgement's, the larger part of the round trip.
bool waited_for_delayed_ack(double first_us, double last_us);

// Whether most of the messages measured waited, of enough to tell.
bool most_waited(unsigned long long waited, unsigned long long messages);

// The messages of a run, as their echoes come back.
class nagle_signature {
public:
  explicit nagle_signature(size_t connections = 0) : began_(connections) {}
  // The first bytes of the echo of the message connection is on came.
  void echo_began(size_t connection, clock_type::time_point at) {
    began_[connection] = at;
  }
  // That message, begun at start, is back whole at done: counted.
  void message_done(size_t connection, clock_type::time_point start,
                    clock_type::time_point done);
  bool seen() const { return most_waited(waited_, messages_); }
  // The share of the messages that waited; -1 with none counted.
  double share() const {
    return messages_ == 0 ? -1 : (double)waited_ / (double)messages_;
  }

private:
  std::vector<clock_type::time_point> began_;
  unsigned long long messages_ = 0, waited_ = 0;
};

// What the report says when seen.
extern const char NAGLE_NOTE[];

#endif
