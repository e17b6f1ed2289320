// The processor time of the server (--cpu-pid) and of echo_bench itself,
// read at the start and at the end of the measured time.
#ifndef BENCH_CPU_TIMES_H
#define BENCH_CPU_TIMES_H

#include <string>

#include "platform/bench_platform.h"

// Processor time used so far, in seconds; -1 where it cannot be read.
struct cpu_times {
  double server = -1; // the --cpu-pid process's
  double own = -1;
};

// Now; the server's only when pid is given (above 0).
inline cpu_times cpu_times_now(int pid) {
  std::string why;
  return {pid > 0 ? process_cpu_seconds(pid, why) : -1, own_cpu_seconds()};
}

// The time used between two readings; -1 when either is missing.
inline double cpu_used(double from, double to) {
  return from >= 0 && to >= 0 ? to - from : -1;
}

#endif
