// The fixed lines of echo_bench's interval logs (.hlog), which it writes
// (hlog_writer.h) and reads back to merge them (hlog_reader.h): HdrHistogram's
// log format 1.3, with its own comment lines that state the unit and close
// the log with what the run was and what it measured beyond its latencies.
#ifndef BENCH_HLOG_FORMAT_H
#define BENCH_HLOG_FORMAT_H

#include <string>

extern const char HLOG_VERSION_LINE[];
// The values are whole microseconds; Interval_Max is in milliseconds, so
// HdrHistogram's readers take it with a max value unit ratio of 1000.
extern const char HLOG_UNIT_LINE[];
extern const char HLOG_LEGEND_LINE[];
// The tag of --rate's punctuality (how late each message left), beside
// the round trips, which have none.
extern const char HLOG_LATENESS_TAG[];

// A stream times no message: each of its intervals, an empty histogram,
// follows a line "#[echo_bench interval bytes: N]" of the bytes echoed in
// it. Before the interval, so that a reader of a pipe has all of an
// interval when its line comes; a comment, which HdrHistogram's readers
// pass over.
extern const char HLOG_BYTES_PREFIX[];

// What the closing line tells of a run.
struct hlog_run {
  std::string mode;
  int connections = 0;
  unsigned long long size = 0;
  unsigned long long rate = 0; // 0: none asked
  double seconds = 0;          // measured
  unsigned long long bytes = 0;
  long errors = 0;
  double client_cpu = -1; // seconds; -1 when not read
  double server_cpu = -1;
  int processes = 1; // the runs it is the whole of (echo_bench --processes)
};

// "#[echo_bench run: mode pingpong, connections 1, ...]"
std::string hlog_run_line(const hlog_run &r);
// False when line is not one.
bool read_hlog_run_line(const std::string &line, hlog_run &r);

// "#[echo_bench failure: ...]", on a line of its own: what failed the run.
extern const char HLOG_FAILURE_PREFIX[];

// Where a run's round trips ended, as its report's line after the
// latencies says (bench_report.h): at each echo's arrival, beside how long
// after it the tool read each; or at the read, where the system gives no
// arrival time or as asked (--arrival-times off), beside how late the
// tool's timed waits woke. A line of its own before the closing line, the
// tool's lag as a histogram ("#[echo_bench round trips end at arrival;
// read late: HISTF...]"), so that merged runs say it of their whole as
// one run does; a stream, which times no round trip, has none.
enum round_trips_end {
  ENDS_NOT_SAID, // a log of before, or of a stream
  ENDS_AT_ARRIVAL,
  ENDS_AT_READ,
  ENDS_AT_READ_AS_ASKED,
};
// The line up to its histogram, for each but ENDS_NOT_SAID ("" for it).
const char *hlog_ends_prefix(int ends);

#endif
