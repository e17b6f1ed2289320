// echo_bench's report: what a run measured, as text or as one JSON object.
#ifndef BENCH_BENCH_REPORT_H
#define BENCH_BENCH_REPORT_H

#include <string>

#include "bench_options.h"
#include "latency_histogram.h"

struct run_figures {
  double seconds = 0;           // measured
  unsigned long long bytes = 0; // echoed in the measured time
  double server_cpu = -1;       // seconds; -1 without --cpu-pid
  double client_cpu = -1;       // the tool's own, seconds
  long errors = 0;
  std::string first_error; // empty when none
};

// Prints the report on standard output; latencies are the round trips,
// empty in stream mode.
void print_report(const options &o, const run_figures &f,
                  const latency_histogram &latencies);

#endif
