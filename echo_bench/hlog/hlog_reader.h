// Reads an interval log that echo_bench wrote (hlog_format.h), checking
// every line, so that a log that cannot be merged is refused whole, with
// its file and line named, before anything is printed.
#ifndef BENCH_HLOG_READER_H
#define BENCH_HLOG_READER_H

#include <string>
#include <vector>

#include "hlog/hlog_format.h"
#include "measure/latency_histogram.h"

struct hlog_interval {
  double start = 0;  // seconds since the epoch
  double length = 0; // seconds
  bool late = false; // --rate's punctuality, not round trips
  // A stream's: the bytes echoed in it; -1 when its messages, each of the
  // run's size, are those of its histogram.
  long long bytes = -1;
  std::string histogram; // as the line has it; decoded once already
};

struct hlog_log {
  std::string name;
  double start = 0;     // StartTime, seconds since the epoch
  bool started = false; // its StartTime read
  bool closed = false;  // its closing line read: run holds its figures
  hlog_run run;
  int run_line = 0;    // where the closing line is, for what refuses it
  std::string failure; // empty when the run passed
  std::vector<hlog_interval> intervals;
  latency_histogram latencies, lateness; // the whole log's
  // Where its round trips ended (hlog_format.h), and the tool's lag
  // beside them.
  int ends = ENDS_NOT_SAID;
  latency_histogram lag;
};

// A log read a line at a time, as it is written (a pipe from a running
// process) or from a file: each line checked as it comes.
class hlog_parser {
public:
  // Reads into into, named name in what it says.
  hlog_parser(hlog_log &into, const std::string &name) : log_(&into) {
    into.name = name;
  }
  // One line, without its end; false, with why as "NAME:LINE: what is
  // wrong", when it is not one of the format's.
  bool line(std::string text, std::string &why);
  // The log has ended: false, with why, when it was cut short.
  bool end(std::string &why);
  int lines_read() const { return lines_; }

private:
  bool refuse(const std::string &what, std::string &why) const;
  // Whether text says where the round trips ended: noted in the log.
  bool ends_said(const std::string &text);

  hlog_log *log_;
  bool unit_ = false;
  double base_ = -1;
  long long bytes_ = -1; // the next interval's, said before it
  int lines_ = 0;
};

// Reads the log in file name into log; false, with why as
// "NAME:LINE: what is wrong" (the last line for what is missing), when it
// is not one echo_bench can merge: unreadable, cut short, a line that is
// not the format's, a histogram of another cookie, precision or unit.
bool read_hlog(const std::string &name, hlog_log &log, std::string &why);

#endif
