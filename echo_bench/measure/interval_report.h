// --interval: while a run goes on, one line for each interval of the
// measured time, with what happened in that interval alone: messages/s,
// MB/s, p50, p99 and max, errors; with --json one JSON object a line, the
// same figures and "interval": [from_s, to_s]. One histogram, emptied
// after each line: the memory of a run of an hour is that of a second.
#ifndef BENCH_INTERVAL_REPORT_H
#define BENCH_INTERVAL_REPORT_H

#include <chrono>
#include <cstddef>

#include "measure/latency_histogram.h"
#include "options/bench_options.h"

// One interval's line, on standard output: from from_s to to_s seconds
// into the measured time, with latencies, bytes echoed and errors counted
// in it (echo_bench merge prints merged intervals with it too).
void print_interval(const options &o, double from_s, double to_s,
                    const latency_histogram &latencies,
                    unsigned long long bytes, long errors);

class interval_report {
public:
  using clock_type = std::chrono::steady_clock;

  interval_report() = default;
  // The measured time runs from from to to.
  interval_report(const options &o, clock_type::time_point from,
                  clock_type::time_point to);

  bool on() const { return o_ != nullptr; }
  void record(double microseconds) { latencies_.record(microseconds); }
  void add_bytes(unsigned long long n) { bytes_ += n; }
  void add_error() { errors_++; }

  // When the current interval ends; the clock's end of time when off.
  clock_type::time_point next() const;
  // Prints each interval that has ended by now (the last one at the end
  // of the measured time, however short); true when it printed one.
  bool print_due(clock_type::time_point now);
  // Counts the run's first error, at at, and prints what is left of the
  // interval it fell in, cut short there, as the last: the run ends with
  // it. Nothing before the measured time or after it.
  void fail(clock_type::time_point at);

private:
  clock_type::time_point end_of(long k) const; // of the k-th, from 1
  void print(double from_s, double to_s) const;

  const options *o_ = nullptr;
  clock_type::time_point from_, to_;
  long done_ = 0; // intervals printed
  bool finished_ = false;
  latency_histogram latencies_;
  unsigned long long bytes_ = 0;
  long errors_ = 0;
};

#endif
