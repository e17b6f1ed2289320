/*
 * Turns the interval logs of several runs into one report. The arguments are parsed, the logs are
 * read and checked for the same mode and message size, and a histogram file is opened if one was
 * asked for, so that a refusal at any of these steps comes before the first line of the report.
 * The runs are then summed into a single merged_run, whose start and end set the time scale on
 * which the interval lines are printed, and the closing report follows. The logs stay in memory
 * throughout, because the slots of the interval report point into them.
 */
#include "merge_command.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_report.h"
#include "hlog_codec.h"
#include "hlog_reader.h"
#include "interval_report.h"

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

// The command's exit statuses. A_RUN_FAILED still comes with a full report; REFUSED means that no
// report was made, or that the histogram file failed when it was closed.
enum { PASSED = 0, A_RUN_FAILED = 1, REFUSED = 2 };

struct merge_options {
  bool json = false;
  // Empty means that no file was asked for, which is why parse refuses an empty name.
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
      // The next argument is looked at before it is taken, so argv is never read past argc.
      if (i + 1 == argc || argv[i + 1][0] == '\0') {
        error = "--histogram needs a file name";
        return false;
      }
      m.histogram = argv[++i];
    } else if (word.size() > 1 && word[0] == '-') {
      error = "'" + word + "' is not an option";
      return false;
    } else {
      m.logs.push_back(word);
    }
  }
  if (m.logs.empty()) {
    error = "no log to merge";
    return false;
  }
  return true;
}

// Runs of another mode or message size are other measurements.
bool combinable(const std::vector<hlog_log> &logs, std::string &why) {
  // Connections and rates may differ between the logs, since merge_runs adds them up. The first
  // log is compared with itself, which passes.
  for (const hlog_log &l : logs) {
    const hlog_run &first = logs[0].run;
    if (l.run.mode != first.mode || l.run.size != first.size) {
      why = l.name + ":" + std::to_string(l.run_line) + ": a run of " +
            l.run.mode + " x " + std::to_string(l.run.size) + " B, not " +
            first.mode + " x " + std::to_string(first.size) + " B as in " +
            logs[0].name;
      return false;
    }
  }
  return true;
}

// The logs as one run: its options and figures, and its histograms.
struct merged_run {
  // Only the mode, size, json, connections and rate are filled in by merge_runs; the other options
  // keep their defaults.
  options o;
  run_figures f;
  latency_histogram latencies, lateness;
  double from = 0, to = 0; // seconds since the epoch
};

// Needs at least one log, which parse has made sure of, and logs that combinable has accepted,
// since the mode and size are taken from the first alone.
void merge_runs(const std::vector<hlog_log> &logs, bool json, merged_run &m) {
  m.o.mode = logs[0].run.mode;
  m.o.size = (size_t)logs[0].run.size;
  m.o.json = json;
  // An options starts with one connection, so without this two runs of 10 would add up to 21.
  m.o.connections = 0;
  m.from = logs[0].start;
  m.to = logs[0].start;
  bool cpu_read = true;
  double client_cpu = 0;
  for (const hlog_log &l : logs) {
    m.o.connections += l.run.connections;
    m.o.rate += l.run.rate;
    m.f.bytes += l.run.bytes;
    m.f.errors += l.run.errors;
    // The first failure in the order of the command line is kept, not the earliest in time.
    if (m.f.first_error.empty()) {
      m.f.first_error = l.failure;
    }
    // A negative time marks one that could not be read. One such log makes the whole sum unknown,
    // as a partial sum would pass for the total.
    cpu_read = cpu_read && l.run.client_cpu >= 0;
    client_cpu += l.run.client_cpu;
    m.latencies.add(l.latencies);
    m.lateness.add(l.lateness);
    m.from = std::min(m.from, l.start);
    m.to = std::max(m.to, l.start + l.run.seconds);
  }
  m.f.client_cpu = cpu_read ? client_cpu : -1;
  // Several runs may have watched the same server: its time is not theirs
  // to add.
  m.f.server_cpu = logs.size() == 1 ? logs[0].run.server_cpu : -1;
  // The span from the earliest start to the latest end, not the sum of the runs: one from 100 to
  // 110 and one from 102 to 113 give 13 seconds.
  m.f.seconds = m.to - m.from;
}

// Every interval of every log in the slot of the whole that its middle
// falls in, the slots as long as the longest interval, from the earliest
// start: each message in exactly one.
void print_intervals(const std::vector<hlog_log> &logs, const merged_run &m) {
  double slot = 0;
  for (const hlog_log &l : logs) {
    for (const hlog_interval &i : l.intervals) {
      slot = std::max(slot, i.length);
    }
  }
  // Without an interval of some length there is no slot to divide by, and nothing is printed.
  if (slot <= 0) {
    return;
  }
  // Ordered by slot number, so the lines come out in time order, and slots that hold nothing are
  // left out.
  std::map<long, std::vector<const hlog_interval *>> by_slot;
  std::map<long, long> errors;
  const auto slot_of = [&](double t) {
    return std::max(0L, (long)std::floor((t - m.from) / slot));
  };
  for (const hlog_log &l : logs) {
    for (const hlog_interval &i : l.intervals) {
      // With slots of 1 s from 100, an interval of 1 s that starts at 100.4 has its middle at
      // 100.9 and goes to slot 0; one from 100.6 has it at 101.1 and goes to slot 1.
      by_slot[slot_of(i.start + i.length / 2)].push_back(&i);
    }
    if (l.run.errors > 0) {
      // A run ends at its first error: counted where it ended.
      errors[slot_of(std::max(l.start, l.start + l.run.seconds - slot / 2))] +=
          l.run.errors;
    }
  }
  for (const auto &e : errors) {
    // Looking the key up creates an empty slot where there was none, so an error is printed even
    // where no interval fell.
    by_slot[e.first];
  }
  latency_histogram latencies;
  for (const auto &s : by_slot) {
    latencies.clear();
    for (const hlog_interval *i : s.second) {
      if (!i->late) {
        std::string why; // read once already: it decodes
        (void)hlog_decode(i->histogram, latencies, why);
      }
    }
    const double from = (double)s.first * slot;
    // The last slot may be cut short: with slots of 1 s and a whole of 2.5 s, slot 2 runs from 2
    // to 2.5.
    const double to = std::min(from + slot, m.to - m.from);
    const auto found = errors.find(s.first);
    print_interval(m.o, from, std::max(from, to), latencies,
                   latencies.count() * m.o.size,
                   found == errors.end() ? 0 : found->second);
  }
}

} // namespace

int merge_command(int argc, const char *const *argv) {
  // Looked for before anything is parsed, so --help wins even after a mistaken option.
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
    return REFUSED;
  }
  std::vector<hlog_log> logs(mo.logs.size());
  for (size_t i = 0; i < logs.size(); i++) {
    if (!read_hlog(mo.logs[i], logs[i], why)) {
      (void)std::fprintf(stderr, "echo_bench merge: %s\n", why.c_str());
      return REFUSED;
    }
  }
  if (!combinable(logs, why)) {
    (void)std::fprintf(stderr, "echo_bench merge: %s\n", why.c_str());
    return REFUSED;
  }
  FILE *histogram = nullptr;
  if (!mo.histogram.empty() &&
      (histogram = std::fopen(mo.histogram.c_str(), "w")) == nullptr) {
    (void)std::fprintf(stderr,
                       "echo_bench merge: --histogram: '%s' cannot be "
                       "written\n",
                       mo.histogram.c_str());
    return REFUSED;
  }
  merged_run m;
  merge_runs(logs, mo.json, m);
  print_intervals(logs, m);
  print_report(m.o, m.f, {m.latencies, m.lateness});
  // One error in one of the runs is enough to fail the whole.
  int status = m.f.errors == 0 ? PASSED : A_RUN_FAILED;
  if (histogram != nullptr) {
    m.latencies.print_percentiles(histogram);
    // Buffered text may reach the disk only now, so a full disk can first show here. This status
    // replaces that of the runs.
    if (std::fclose(histogram) != 0) {
      (void)std::fprintf(stderr,
                         "echo_bench merge: --histogram: '%s' cannot be "
                         "written\n",
                         mo.histogram.c_str());
      status = REFUSED;
    }
  }
  return status;
}
