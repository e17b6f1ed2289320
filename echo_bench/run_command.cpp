/*
 * Carries one command line through to an exit status: the options are parsed, a request for
 * several processes is handed on, and otherwise the sockets are started, the output files opened,
 * the load run, and the report, log and histogram written from what the run returned. The run's
 * status is the one returned, unless a passed run could not write its files.
 */
#include "run_command.h"

#include <cstdio>
#include <string>

#include "commands.h"
#include "hlog/hlog_writer.h"
#include "measure/bench_report.h"
#include "options/bench_options.h"
#include "options/exit_status.h"
#include "platform/bench_platform.h"
#include "processes/process_group.h"
#include "run/bench_run.h"

int run_command(int argc, const char *const *argv) {
  options o;
  std::string error;
  switch (parse_options(argc - 1, argv + 1, o, error)) {
  case parse_result::help:
    print_usage(stdout);
    return PASSED;
  case parse_result::bad:
    (void)std::fprintf(stderr, "echo_bench: %s\n\n", error.c_str());
    print_usage(stderr);
    return SET_UP_FAILED;
  case parse_result::run:
    break;
  }
  // Branches off before this process starts sockets or opens an output file; the raw command line
  // goes along with the parsed options.
  const int processes = processes_asked(o);
  if (processes > 1) {
    return run_processes(o, processes, argc, argv);
  }
  std::string why;
  if (!start_sockets(why)) {
    (void)std::fprintf(stderr, "echo_bench: %s\n", why.c_str());
    return SET_UP_FAILED;
  }
  // Opened before any load goes out: a file that cannot be written would
  // lose what the run measured.
  const auto unwritable = [&o]() {
    (void)std::fprintf(stderr,
                       "echo_bench: --histogram: '%s' cannot be "
                       "written\n",
                       o.histogram.c_str());
  };
  FILE *histogram = nullptr;
  if (!o.histogram.empty() &&
      (histogram = std::fopen(o.histogram.c_str(), "w")) == nullptr) {
    unwritable();
    return SET_UP_FAILED;
  }
  FILE *hlog = nullptr;
  if (!o.hlog.empty() && !open_hlog(o.hlog, hlog)) {
    if (histogram != nullptr) {
      (void)std::fclose(histogram);
    }
    return SET_UP_FAILED;
  }
  const run_outcome run = run_once(o, hlog);
  const int status = run.status;
  // A log on standard output is the report: echo_bench merge reads it.
  if (status != SET_UP_FAILED && o.hlog != "-") {
    print_report(o, run.figures, {run.latencies, run.lateness});
  }
  // A log that fails to close turns only PASSED into SET_UP_FAILED; a VERIFICATION_FAILED from the
  // run is kept.
  if (!close_hlog(o.hlog, hlog)) {
    return status == PASSED ? SET_UP_FAILED : status;
  }
  stop_sockets();
  if (histogram != nullptr) {
    run.latencies.print_percentiles(histogram);
    // Buffered output may reach the disk only at the close, so a full disk can first show here.
    if (std::fclose(histogram) != 0) {
      unwritable();
      return status == PASSED ? SET_UP_FAILED : status;
    }
  }
  return status;
}
