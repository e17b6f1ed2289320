/*
 * Fixes the steady-clock moment at which measuring begins. The moment is worked out on the wall
 * clock, which separate processes share, and converted to the steady clock last. A process run on
 * its own computes it from its warm-up and alignment; one with a parent prints READY_LINE, then
 * blocks on standard input until the start line comes.
 */
#include "run/aligned_start.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char READY_LINE[] = "#[echo_bench ready]";

namespace {

using nanoseconds = std::chrono::nanoseconds;

int64_t wall_nanoseconds_now() {
  return std::chrono::duration_cast<nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The steady clock's time at a wall-clock time.
clock_type::time_point steady_at(int64_t wall) {
  // Converted once: a wall clock set afterwards no longer moves the start.
  return clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                 nanoseconds(wall - wall_nanoseconds_now()));
}

// In whole nanoseconds, so that every run rounds to the same boundary.
int64_t aligned(int64_t wall, double align) {
  if (align <= 0) {
    return wall;
  }
  const auto step = (int64_t)std::llround(align * 1e9);
  // Rounds up, leaving exact multiples alone: with a step of 5 s, 12.3 s becomes 15 s and 15 s
  // stays.
  return (wall + step - 1) / step * step;
}

// The parent's word, read from standard input: false when it is gone.
bool told_to_start(int64_t &wall) {
  (void)std::printf("%s\n", READY_LINE);
  (void)std::fflush(stdout);
  char line[64];
  const char word[] = "start ";
  char *end = nullptr;
  const bool read = std::fgets(line, sizeof line, stdin) != nullptr &&
                    std::strncmp(line, word, sizeof word - 1) == 0;
  const double at = read ? std::strtod(line + sizeof word - 1, &end) : 0;
  // No number after the word, or a line cut short before its end, is refused; '\r' allows for CR
  // LF.
  if (!read || end == line + sizeof word - 1 ||
      (*end != '\n' && *end != '\r')) {
    (void)std::fprintf(stderr, "echo_bench: its parent (--processes) did not "
                               "say when to start\n");
    return false;
  }
  wall = std::llround(at * 1e9);
  return true;
}

} // namespace

bool measured_time_start(double warmup, double align,
                         clock_type::time_point &from) {
  const char *parent = std::getenv("ECHO_BENCH_PARENT");
  if (parent != nullptr && std::strcmp(parent, "1") == 0) {
    int64_t wall = 0;
    if (!told_to_start(wall)) {
      return false;
    }
    // warmup and align go unused here: the parent counted both in before sending the time.
    from = steady_at(wall);
    return true;
  }
  const int64_t after_warmup =
      wall_nanoseconds_now() + (int64_t)std::llround(warmup * 1e9);
  from = steady_at(aligned(after_warmup, align));
  return true;
}

double aligned_wall_time(double earliest, double align) {
  return (double)aligned(std::llround(earliest * 1e9), align) / 1e9;
}

std::string start_line(double at) {
  char line[64];
  (void)std::snprintf(line, sizeof line, "start %.9f\n", at);
  return line;
}
