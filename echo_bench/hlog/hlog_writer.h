// --hlog FILE: the run's round trips as HdrHistogram's interval log, one
// histogram for each --interval of the measured time (each second without
// it), each message in the interval its round trip ended in, so that the
// intervals add up to the whole run's histogram; with --rate, how late each
// message left beside them, tagged; in stream mode, which times no
// message, the bytes echoed in each interval. The log ends with what the
// run was and what it measured (hlog_format.h), which `echo_bench merge`
// reads.
#ifndef BENCH_HLOG_WRITER_H
#define BENCH_HLOG_WRITER_H

#include <chrono>
#include <cstdio>
#include <string>

#include "hlog/hlog_format.h"
#include "measure/latency_histogram.h"
#include "options/bench_options.h"

class hlog_writer {
public:
  using clock_type = std::chrono::steady_clock;

  hlog_writer() = default;
  // Writes the log's head to out, for a measured time from from to to;
  // off when out is null.
  hlog_writer(FILE *out, const options &o, clock_type::time_point from,
              clock_type::time_point to);

  bool on() const { return out_ != nullptr; }
  void record(double microseconds) { latencies_.record(microseconds); }
  void record_late(double microseconds) { lateness_.record(microseconds); }
  void add_bytes(unsigned long long n) { bytes_ += n; }

  // When the current interval ends; the clock's end of time when off.
  clock_type::time_point next() const;
  // Writes each interval that has ended by now.
  void write_due(clock_type::time_point now);
  // Where the run's round trips ended (hlog_format.h), and the tool's lag
  // beside them, which finish writes; a stream's are not written.
  void round_trips_end(int ends, const latency_histogram &lag) {
    ends_ = ends;
    lag_ = lag;
  }
  // The run ended at end (a failure cuts the last interval short there):
  // writes what is left and the closing lines.
  void finish(clock_type::time_point end, const hlog_run &run,
              const std::string &failure);

private:
  clock_type::time_point end_of(long k) const; // of the k-th, from 1
  void write(clock_type::time_point from, clock_type::time_point to);

  FILE *out_ = nullptr;
  double interval_ = 1;
  bool rate_ = false;
  bool stream_ = false; // its intervals carry their bytes
  clock_type::time_point from_, to_;
  long done_ = 0; // intervals written
  latency_histogram latencies_, lateness_;
  unsigned long long bytes_ = 0; // echoed in the current interval
  int ends_ = ENDS_NOT_SAID;
  latency_histogram lag_;
};

// --hlog's file, opened before any load goes out (a file that cannot be
// written would lose what the run measured) and closed after; "-" is
// standard output. Each says on standard error what went wrong.
bool open_hlog(const std::string &name, FILE *&out);
bool close_hlog(const std::string &name, FILE *out);

#endif
