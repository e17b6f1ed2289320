// The status line of a run on a terminal: redrawn in place once a second,
// as load tools do, so that a long run does not look hung; wiped before
// anything else is printed and at the end. Off when standard error is not a
// terminal, so that logs and pipes get the report alone.
#ifndef BENCH_PROGRESS_LINE_H
#define BENCH_PROGRESS_LINE_H

#include <chrono>
#include <cmath>
#include <cstdio>

class progress_line {
public:
  using clock_type = std::chrono::steady_clock;

  progress_line() = default;
  // on: standard error is a terminal that can redraw a line in place.
  progress_line(clock_type::time_point start, double total_seconds, bool on)
      : on_(on), start_(start), drawn_at_(start),
        // To a tenth: the run's end, counted from a start read a few
        // microseconds late, would show as "of 2.99999 s".
        total_seconds_(std::round(total_seconds * 10) / 10) {}

  // True when the line is due to be drawn again.
  bool due(clock_type::time_point now) const {
    return on_ && now - drawn_at_ >= std::chrono::seconds(1);
  }

  // Draws the line, with the rates since the last one; echoed counts the
  // echo bytes received so far, warm-up included.
  void show(clock_type::time_point now, unsigned long long echoed,
            size_t message_size, long errors) {
    const double rate = (double)(echoed - echoed_when_drawn_) /
                        std::chrono::duration<double>(now - drawn_at_).count();
    (void)std::fprintf(
        stderr, "\r%.0f of %g s: %.0f messages/s, %.1f MB/s, errors %ld\033[K",
        std::chrono::duration<double>(now - start_).count(), total_seconds_,
        rate / (double)message_size, rate / 1e6, errors);
    drawn_ = true;
    drawn_at_ = now;
    echoed_when_drawn_ = echoed;
  }

  void clear() {
    if (drawn_) {
      (void)std::fputs("\r\033[K", stderr);
      drawn_ = false;
    }
  }

private:
  bool on_ = false, drawn_ = false;
  clock_type::time_point start_, drawn_at_;
  double total_seconds_ = 0;
  unsigned long long echoed_when_drawn_ = 0;
};

#endif
