#include "hlog/hlog_format.h"

#include <cstdio>
#include <cstdlib>

const char HLOG_VERSION_LINE[] = "#[Histogram log format version 1.3]";
const char HLOG_UNIT_LINE[] = "#[Values in microseconds, Interval_Max in "
                              "milliseconds (max value unit ratio 1000)]";
const char HLOG_LEGEND_LINE[] = "\"StartTimestamp\",\"Interval_Length\","
                                "\"Interval_Max\","
                                "\"Interval_Compressed_Histogram\"";
const char HLOG_LATENESS_TAG[] = "sent-late";
const char HLOG_BYTES_PREFIX[] = "#[echo_bench interval bytes: ";
const char HLOG_FAILURE_PREFIX[] = "#[echo_bench failure: ";

const char *hlog_ends_prefix(int ends) {
  switch (ends) {
  case ENDS_AT_ARRIVAL:
    return "#[echo_bench round trips end at arrival; read late: ";
  case ENDS_AT_READ:
    return "#[echo_bench round trips end at the read (no arrival times); "
           "woke late: ";
  case ENDS_AT_READ_AS_ASKED:
    return "#[echo_bench round trips end at the read (--arrival-times off); "
           "woke late: ";
  default:
    return "";
  }
}

namespace {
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
  if (std::sscanf(line.c_str(), RUN_FORMAT, mode, &read.connections, &read.size,
                  &read.rate, &read.seconds, &read.bytes, &read.errors,
                  &read.client_cpu, &read.server_cpu, &end) != 9) {
    return false;
  }
  // "]", or ", processes N]" of a whole of several.
  const std::string rest = line.substr((size_t)end);
  const std::string processes = ", processes ";
  if (rest != "]") {
    const std::string digits =
        rest.size() > processes.size() + 1
            ? rest.substr(processes.size(), rest.size() - processes.size() - 1)
            : "";
    if (rest.compare(0, processes.size(), processes) != 0 ||
        rest.back() != ']' || digits.empty() || digits.size() > 6 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    read.processes = (int)std::strtol(digits.c_str(), nullptr, 10);
    if (read.processes < 2) {
      return false;
    }
  }
  if (read.connections < 1 || read.size < 1 || read.seconds < 0 ||
      read.errors < 0) {
    return false;
  }
  read.mode = mode;
  r = read;
  return true;
}
