// One run of the tool as its options ask, for a command that makes
// several (capacity_command.h): what it measured, and its exit status.
#ifndef BENCH_BENCH_RUN_H
#define BENCH_BENCH_RUN_H

#include <cstdio>

#include "measure/bench_report.h"
#include "measure/latency_histogram.h"
#include "options/bench_options.h"

struct run_outcome {
  int status = 0; // as the tool's: 0 passed, 1 verification failed, 2 set-up
  run_figures figures;
  latency_histogram latencies, lateness;
};

// Runs o (its --hlog to hlog, when not null) and prints nothing but its
// errors; the sockets must have been started (start_sockets).
run_outcome run_once(const options &o, FILE *hlog);

#endif
