// The one clock echo_bench times everything by, and its units.
#ifndef BENCH_CLOCK_H
#define BENCH_CLOCK_H

#include <chrono>

using clock_type = std::chrono::steady_clock;

inline clock_type::duration seconds(double s) {
  return std::chrono::duration_cast<clock_type::duration>(
      std::chrono::duration<double>(s));
}

inline double microseconds(clock_type::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

inline double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// From now until t, rounded up: a wait that ends before its time only
// waits again.
inline long microseconds_until(clock_type::time_point t) {
  const auto left = t - clock_type::now();
  return left <= clock_type::duration::zero()
             ? 0
             : (long)std::chrono::ceil<std::chrono::microseconds>(left).count();
}

#endif
