/*
 * Merges logs in stages: the words are parsed, the logs read and checked against each other, the
 * histogram file opened, and then log_merge fills the merged_run that gives the exit status and
 * the percentiles. A stage that fails prints its reason to stderr and ends the command with
 * SET_UP_FAILED. The order matters: whatever can be refused is refused before the merge starts.
 */
#include "hlog/merge_command.h"

#include <cstdio>
#include <string>
#include <vector>

#include "hlog/hlog_reader.h"
#include "hlog/log_merge.h"
#include "options/exit_status.h"

const char MERGE_USAGE[] =
    "usage: echo_bench merge [--json] [--histogram FILE] LOG...\n"
    "Reports on the interval logs of runs made at the same time (--hlog)\n"
    "as on one run: each interval of the whole, the logs aligned by the\n"
    "times they started, then the run's report.\n"
    "\n"
    "  --json                JSON instead of text\n"
    "  --histogram FILE      write the whole latency distribution there, in\n"
    "                        HdrHistogram's percentile text\n"
    "  --help                this text\n";

namespace {

struct merge_options {
  bool json = false;
  std::string histogram;
  std::vector<std::string> logs;
};

bool parse(int argc, const char *const *argv, merge_options &m,
           std::string &error) {
  for (int i = 0; i < argc; i++) {
    const std::string word = argv[i];
    if (word == "--json") {
      m.json = true;
    } else if (word == "--histogram") {
      // An empty name is refused because an empty m.histogram means that no file was asked for.
      if (i + 1 == argc || argv[i + 1][0] == '\0') {
        error = "--histogram needs a file name";
        return false;
      }
      m.histogram = argv[++i];
    } else if (word.size() > 1 && word[0] == '-') {
      error = "'" + word + "' is not an option";
      return false;
    } else {
      // A lone "-" also lands here, as a file name.
      m.logs.push_back(word);
    }
  }
  if (m.logs.empty()) {
    error = "no log to merge";
    return false;
  }
  return true;
}

} // namespace

int merge_command(int argc, const char *const *argv) {
  // The program's name first, then this command's words.
  argc--;
  argv++;
  // Looked for ahead of parse(), so that --help wins wherever it stands, even beside words parse()
  // would refuse.
  for (int i = 0; i < argc; i++) {
    if (std::string(argv[i]) == "--help") {
      (void)std::fputs(MERGE_USAGE, stdout);
      return PASSED;
    }
  }
  merge_options mo;
  std::string why;
  if (!parse(argc, argv, mo, why)) {
    (void)std::fprintf(stderr, "echo_bench merge: %s\n\n%s", why.c_str(),
                       MERGE_USAGE);
    return SET_UP_FAILED;
  }
  // Holds at least one log, since parse() refuses an empty list; logs[0] below relies on that.
  std::vector<hlog_log> logs(mo.logs.size());
  for (size_t i = 0; i < logs.size(); i++) {
    if (!read_hlog(mo.logs[i], logs[i], why)) {
      (void)std::fprintf(stderr, "echo_bench merge: %s\n", why.c_str());
      return SET_UP_FAILED;
    }
  }
  if (!combinable(logs, why)) {
    (void)std::fprintf(stderr, "echo_bench merge: %s\n", why.c_str());
    return SET_UP_FAILED;
  }
  // Opening with "w" empties an existing file, so it waits until the logs are accepted.
  FILE *histogram = nullptr;
  if (!mo.histogram.empty() &&
      (histogram = std::fopen(mo.histogram.c_str(), "w")) == nullptr) {
    (void)std::fprintf(stderr,
                       "echo_bench merge: --histogram: '%s' cannot be "
                       "written\n",
                       mo.histogram.c_str());
    return SET_UP_FAILED;
  }
  merged_run m;
  log_merge(logs, (size_t)logs[0].run.size, mo.json, "echo_bench merge: ")
      .finish(m);
  int status = m.f.errors == 0 ? PASSED : VERIFICATION_FAILED;
  if (histogram != nullptr) {
    m.latencies.print_percentiles(histogram);
    // Buffered text may reach the disk only at the close, so a full disk can show here first. This
    // status then replaces the merge's own.
    if (std::fclose(histogram) != 0) {
      (void)std::fprintf(stderr,
                         "echo_bench merge: --histogram: '%s' cannot be "
                         "written\n",
                         mo.histogram.c_str());
      status = SET_UP_FAILED;
    }
  }
  return status;
}
