// Interval logs (--hlog) as one run: what `echo_bench merge` prints of the
// files it is given, and what `echo_bench --processes N` prints of its
// processes' logs as they come through their pipes; one routine for both,
// so that a run's live lines and its report are the merge of its
// processes' logs. The logs are aligned by their StartTime: the whole
// begins at the earliest, its intervals (slots) are as long as the longest
// of the logs', and each log's interval counts in the slot its middle falls
// in, so that each message counts once. Logs that do not overlap (runs
// made one after another) leave stretches apart: each stretch's slots
// begin where it begins, and nothing is made of the gaps between them.
#ifndef BENCH_LOG_MERGE_H
#define BENCH_LOG_MERGE_H

#include <cstdio>
#include <string>
#include <vector>

#include "hlog/hlog_reader.h"
#include "measure/bench_report.h"
#include "measure/latency_histogram.h"
#include "options/bench_options.h"

// A stretch of time, seconds since the epoch.
struct time_span {
  double from = 0, to = 0;
};

// The stretches that spans cover, in order of time: spans that overlap,
// or that lie within a millisecond of each other (a StartTime's rounding),
// are one stretch. Runs made one after another leave several.
std::vector<time_span> stretches_of(std::vector<time_span> spans);

// The logs as one run: its options and figures, and its histograms.
struct merged_run {
  options o;
  run_figures f;
  latency_histogram latencies, lateness;
  double from = 0, to = 0; // seconds since the epoch
  int processes = 0;       // the runs it is the whole of
  // The stretches the closed logs cover: more than one where some ran
  // after others had ended, and then the figures are over the time they
  // cover (f.seconds, their sum), with what was asked over that time (the
  // runs' rates by their seconds), not over the gaps between them.
  std::vector<time_span> covered;
  // Where the round trips ended, where every closed log says so alike
  // (hlog_format.h), and the tools' lag beside them, all of it.
  int ends = ENDS_NOT_SAID;
  latency_histogram lag;
};

// Runs of another mode or message size are other measurements: false,
// with why naming the log and line.
bool combinable(const std::vector<hlog_log> &logs, std::string &why);

class log_merge {
public:
  // logs: read by the caller, whole or as far as they have come, of
  // messages of size bytes; says: what each line on standard error begins
  // with ("echo_bench merge: "); asked: the seconds each run was asked to
  // measure, when the caller started them (0: not known).
  log_merge(const std::vector<hlog_log> &logs, size_t size, bool json,
            std::string says, double asked = 0)
      : logs_(logs), size_(size), json_(json), says_(std::move(says)),
        asked_(asked) {}

  // Prints the slots that every log still being written has written past
  // (an ended log has written all of its own), each once. Nothing before
  // every log has its StartTime, nor before a log has a whole interval
  // (the first of two), which sets the slots' length.
  void print_written();
  // The logs have ended (those not closed were stopped): prints the slots
  // left, says when the closed logs do not cover the same seconds, then
  // the report of the closed ones as one run, which m holds.
  void finish(merged_run &m);
  // The closed logs as one run, printing nothing.
  void figures(merged_run &m) const;

private:
  // Every slot below until not printed yet that holds an interval or an
  // error; ended: whether every log has ended, so that each stretch's
  // last slot ends where its last interval does.
  void print_slots(double slot, long until, bool ended);
  void say_coverage(const merged_run &m, double slot) const;

  const std::vector<hlog_log> &logs_;
  size_t size_;
  bool json_;
  std::string says_;
  double asked_;
  long printed_ = 0;         // slots printed, from the first
  std::vector<size_t> next_; // each log's first interval not yet printed
};

// The whole as one log, which merges as its logs do: their intervals
// (each at its time from the earliest StartTime), each run's closing line
// as a comment, the first failure, and the whole's closing line.
void write_merged_log(FILE *out, const std::vector<hlog_log> &logs,
                      const merged_run &m);

#endif
