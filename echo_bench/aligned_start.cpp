/*
 * Shifts the end of the warm-up forward to the next wall-clock boundary: the distance is worked
 * out on the system clock and added on the caller's clock.
 */
#include "aligned_start.h"

#include <cmath>
#include <cstdint>

clock_type::time_point measured_time_start(clock_type::time_point after_warmup,
                                           double align) {
  if (align <= 0) {
    return after_warmup;
  }
  using nanoseconds = std::chrono::nanoseconds;
  // In whole nanoseconds, so that every run rounds to the same boundary.
  const auto wall =
      std::chrono::duration_cast<nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count() +
      std::chrono::duration_cast<nanoseconds>(after_warmup - clock_type::now())
          .count();
  const auto step = (int64_t)std::llround(align * 1e9);
  // Rounds up: with a step of 10, a wall of 42 gives (42 + 9) / 10 * 10 = 50, and a wall already
  // at 50 stays there.
  const int64_t boundary = (wall + step - 1) / step * step;
  return after_warmup + std::chrono::duration_cast<clock_type::duration>(
                            nanoseconds(boundary - wall));
}
