// --rate's schedule: when each connection's next message is due. Each
// connection sends one message every connections / rate seconds, and the
// connections' schedules are spread evenly over that interval, so that
// together they send rate messages a second, one every 1 / rate seconds.
// A connection whose echo is not back when its next message is due sends
// it as soon as the echo is back; that message still counts from when it
// was due, so that a server that stalls is charged for every message it
// held up, not only for the one in flight.
#ifndef BENCH_SEND_SCHEDULE_H
#define BENCH_SEND_SCHEDULE_H

#include <chrono>
#include <cstddef>
#include <vector>

class send_schedule {
public:
  using clock_type = std::chrono::steady_clock;

  send_schedule() = default;
  // Every connection free to send, the first one's first message due at
  // start.
  send_schedule(size_t connections, double rate, clock_type::time_point start);

  struct message {
    size_t connection;
    clock_type::time_point due;
    // When it could have left: when it was due, or when its connection's
    // last echo came back if that was later. What it waits after that is
    // the tool's own lateness, not the server's.
    clock_type::time_point could_leave;
  };

  // Takes the message due earliest, if it is due by now, from a connection
  // free to send; the connection is busy until freed.
  bool take_due(clock_type::time_point now, message &taken);
  // The connection's echo came back at now: it sends its next message
  // when due.
  void free(size_t index, clock_type::time_point now);
  // When the earliest message of a free connection is due; the clock's
  // end of time when none is free.
  clock_type::time_point next_due() const;

private:
  // The heap's order: the earliest due on top.
  auto later() const {
    return [this](size_t a, size_t b) { return due_[a] > due_[b]; };
  }
  clock_type::time_point due_at(size_t index) const;

  clock_type::time_point start_;
  double rate_ = 1;
  std::vector<clock_type::time_point> due_;   // each connection's next
  std::vector<unsigned long long> taken_;     // each one's messages so far
  std::vector<clock_type::time_point> freed_; // each one's last echo back
  std::vector<size_t> free_; // a heap of the free ones, earliest due first
};

#endif
