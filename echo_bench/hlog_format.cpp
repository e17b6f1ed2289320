/*
 * Holds the fixed lines of an interval log, and writes and reads back its closing line, which
 * carries a run's totals. hlog_run_line and RUN_FORMAT must change together, or logs just written
 * are refused.
 */
#include "hlog_format.h"

#include <cstdio>

const char HLOG_VERSION_LINE[] = "#[Histogram log format version 1.3]";
const char HLOG_UNIT_LINE[] = "#[Values in microseconds, Interval_Max in "
                              "milliseconds (max value unit ratio 1000)]";
const char HLOG_LEGEND_LINE[] = "\"StartTimestamp\",\"Interval_Length\","
                                "\"Interval_Max\","
                                "\"Interval_Compressed_Histogram\"";
const char HLOG_LATENESS_TAG[] = "sent-late";
const char HLOG_FAILURE_PREFIX[] = "#[echo_bench failure: ";

namespace {
// Stops before the closing bracket, as a processes part may come first. The width 15 leaves room
// for the terminator in mode[16].
const char RUN_FORMAT[] =
    "#[echo_bench run: mode %15[a-z], connections %d, size %llu, rate %llu, "
    "seconds %lf, bytes %llu, errors %ld, client_cpu_s %lf, server_cpu_s "
    "%lf%n";
} // namespace

std::string hlog_run_line(const hlog_run &r) {
  char line[400];
  (void)std::snprintf(
      line, sizeof line,
      "#[echo_bench run: mode %s, connections %d, size %llu, rate %llu, "
      "seconds %.9f, bytes %llu, errors %ld, client_cpu_s %.9f, "
      "server_cpu_s %.9f",
      r.mode.c_str(), r.connections, r.size, r.rate, r.seconds, r.bytes,
      r.errors, r.client_cpu, r.server_cpu);
  // Said only of a whole of several, so that one run's line is as it was.
  const std::string processes =
      r.processes > 1 ? ", processes " + std::to_string(r.processes) : "";
  return line + processes + "]";
}

bool read_hlog_run_line(const std::string &line, hlog_run &r) {
  char mode[16] = "";
  int end = 0;
  hlog_run read;
  // Nine values are converted; %n stores the position in end but is not counted.
  if (std::sscanf(line.c_str(), RUN_FORMAT, mode, &read.connections, &read.size,
                  &read.rate, &read.seconds, &read.bytes, &read.errors,
                  &read.client_cpu, &read.server_cpu, &end) != 9) {
    return false;
  }
  const std::string rest = line.substr((size_t)end);
  int after = 0;
  // What is left is "]" for one process, or such as ", processes 3]", where after must reach 14,
  // the whole length. A count below 2 is refused, as hlog_run_line leaves it out.
  if (rest != "]" && (std::sscanf(rest.c_str(), ", processes %d]%n",
                                  &read.processes, &after) != 1 ||
                      (size_t)after != rest.size() || read.processes < 2)) {
    return false;
  }
  if (read.connections < 1 || read.size < 1 || read.seconds < 0 ||
      read.errors < 0) {
    return false;
  }
  read.mode = mode;
  r = read;
  return true;
}
