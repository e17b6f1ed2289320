#include "processes/process_group.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "hlog/hlog_reader.h"
#include "hlog/hlog_writer.h"
#include "hlog/log_merge.h"
#include "options/exit_status.h"
#include "platform/bench_platform.h"
#include "run/aligned_start.h"

namespace {

// The i-th of n shares of total (from 0): the first total % n get one
// more, so that they add up to total.
unsigned long long share_of(unsigned long long total, int i, int n) {
  return total / (unsigned long long)n +
         ((unsigned long long)i < total % (unsigned long long)n ? 1 : 0);
}

// An option split between the processes, and its total.
struct split_option {
  // cppcheck-suppress unusedStructMember ; read through find_if
  const char *name;
  // cppcheck-suppress unusedStructMember ; read through find_if
  unsigned long long total;
};

// A share of each of these that is not at least one would leave a
// process with nothing to do.
bool shares_possible(const options &o, int n) {
  const split_option split[] = {
      {"--connections", (unsigned long long)o.connections},
      {"--rate", o.rate},
      {"--connect-rate", o.connect_rate}};
  const auto *short_of =
      std::find_if(std::begin(split), std::end(split), [n](const auto &s) {
        return s.total != 0 && s.total < (unsigned long long)n;
      });
  if (short_of != std::end(split)) {
    (void)std::fprintf(stderr,
                       "echo_bench: --processes %d: more processes than "
                       "%s (%llu): each needs one at least\n",
                       n, short_of->name, short_of->total);
    return false;
  }
  return true;
}

// Process i's command line: the options given, less those that are the
// whole's (--processes, --hlog, --histogram, --json) and those it gets a
// share of; its log on standard output. The server's processor time is
// read by the first only: the others would read the same server's.
std::vector<std::string> arguments_of(const options &o, int i, int n, int argc,
                                      const char *const *argv) {
  std::vector<std::string> words;
  for (int k = 0; k < argc; k++) {
    const std::string name = argv[k];
    if (name == "--json") {
      continue;
    }
    // Every other option takes a value (parse_options read them).
    const std::string value = k + 1 < argc ? argv[++k] : "";
    if (name == "--processes" || name == "--hlog" || name == "--histogram" ||
        name == "--connections" || name == "--rate" ||
        name == "--connect-rate" || (name == "--cpu-pid" && i != 0)) {
      continue;
    }
    words.push_back(name);
    words.push_back(value);
  }
  words.push_back("--connections");
  words.push_back(
      std::to_string(share_of((unsigned long long)o.connections, i, n)));
  if (o.rate != 0) {
    words.push_back("--rate");
    words.push_back(std::to_string(share_of(o.rate, i, n)));
  }
  if (o.connect_rate != 0) {
    words.push_back("--connect-rate");
    words.push_back(std::to_string(share_of(o.connect_rate, i, n)));
  }
  words.push_back("--hlog");
  words.push_back("-");
  return words;
}

struct member {
  spawned_process p;
  // What it wrote of a line not yet ended: of its log, of its errors.
  std::string pending, pending_errors;
  bool running = false;
  bool stopped = false; // by this process, after another failed
  int status = -1;
};

class group {
public:
  // quiet: the run is a step of a command that makes several, which
  // prints what it needs of the whole itself.
  group(const options &o, int n, bool quiet = false)
      : o_(o), quiet_(quiet), members_((size_t)n), logs_((size_t)n),
        merge_(logs_, o.size, o.json, "echo_bench: ", o.seconds) {
    for (int i = 0; i < n; i++) {
      parsers_.emplace_back(logs_[(size_t)i],
                            "process " + std::to_string(i + 1));
    }
  }

  bool start(int argc, const char *const *argv) {
    const int n = (int)members_.size();
    for (int i = 0; i < n; i++) {
      std::string why;
      if (!spawn_self(argv[0], arguments_of(o_, i, n, argc - 1, argv + 1),
                      members_[(size_t)i].p, why)) {
        (void)std::fprintf(stderr, "echo_bench: process %d: %s\n", i + 1,
                           why.c_str());
        stop_all();
        follow();
        return false;
      }
      members_[(size_t)i].running = true;
    }
    return true;
  }

  // Reads every process's output to its end, printing the whole's
  // intervals as they are complete; stops them all on a failure or a
  // stop request.
  void follow() {
    std::vector<spawned_process> outputs(members_.size());
    while (any_running()) {
      if (stop_requested() != 0 && !stopping_) {
        stopping_ = true;
        stop_all();
      }
      for (size_t i = 0; i < members_.size(); i++) {
        outputs[i] = members_[i].p;
      }
      wait_for_output(outputs, 100);
      for (size_t i = 0; i < members_.size(); i++) {
        read_from(i);
      }
      if (o_.hlog != "-" && !failed_ && !quiet_) {
        merge_.print_written();
      }
    }
  }

  // The status of the run, and its report unless the set-up failed; m:
  // the whole, and its first error where a process's set-up failed.
  int finish(FILE *histogram, FILE *hlog, merged_run &m) {
    if (stop_requested() != 0) {
      (void)std::fprintf(stderr,
                         "echo_bench: stopped by signal %d: its %zu processes "
                         "ended with it\n",
                         stop_requested(), members_.size());
      return STOPPED_BY_SIGNAL + stop_requested();
    }
    int status = failure_;
    if (status == SET_UP_FAILED) {
      m.f.first_error = first_said_;
      return status;
    }
    for (size_t i = 0; i < members_.size(); i++) {
      if (members_[i].stopped && members_[i].status == -1) {
        (void)std::fprintf(stderr,
                           "echo_bench: process %zu: stopped, its figures "
                           "left out of the report\n",
                           i + 1);
      }
    }
    // A log on standard output has it to itself.
    if (o_.hlog == "-" || quiet_) {
      merge_.figures(m);
    } else {
      merge_.finish(m);
    }
    if (m.f.errors > 0 && status == PASSED) {
      status = VERIFICATION_FAILED;
    }
    if (hlog != nullptr) {
      write_merged_log(hlog, logs_, m);
    }
    if (histogram != nullptr) {
      m.latencies.print_percentiles(histogram);
    }
    return status;
  }

private:
  bool any_running() const {
    return std::any_of(members_.begin(), members_.end(),
                       [](const member &m) { return m.running; });
  }

  void stop_all() {
    for (member &m : members_) {
      if (m.running && !m.stopped) {
        stop_process(m.p);
        m.stopped = true;
      }
    }
  }

  // Its log and its errors as far as they have come; it has ended once
  // both have.
  void read_from(size_t i) {
    member &m = members_[i];
    if (!m.running) {
      return;
    }
    const bool output = read_lines(i, read_output, m.pending, true);
    const bool errors = read_lines(i, read_errors, m.pending_errors, false);
    if (output && errors) {
      ended(i);
    }
  }

  // A few reads of one of its pipes, each whole line taken: true at its
  // end, the last line taken even without its end.
  bool read_lines(size_t i, long (*read)(spawned_process &, char *, size_t),
                  std::string &pending, bool log) {
    member &m = members_[i];
    char bytes[65536];
    for (int reads = 0; reads < 16; reads++) {
      const long n = read(m.p, bytes, sizeof bytes);
      if (n == WOULD_BLOCK) {
        return false;
      }
      if (n == 0) {
        if (!pending.empty()) {
          take(i, pending, log);
          pending.clear();
        }
        return true;
      }
      pending.append(bytes, (size_t)n);
      size_t from = 0;
      for (size_t end; (end = pending.find('\n', from)) != std::string::npos;
           from = end + 1) {
        take(i, pending.substr(from, end - from), log);
      }
      pending.erase(0, from);
    }
    return false;
  }

  void take(size_t i, std::string line, bool log) {
    // A Windows process ends its lines with CR LF.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (log) {
      take_line(i, line);
    } else {
      take_error(i, line);
    }
  }

  // Every process has made its connections: all start their warm-up now
  // and their measured time at the same wall-clock time.
  void start_all() {
    const double now = std::chrono::duration<double>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const std::string line =
        start_line(aligned_wall_time(now + o_.warmup, o_.align));
    for (size_t i = 0; i < members_.size(); i++) {
      if (!write_input(members_[i].p, line)) {
        (void)std::fprintf(stderr,
                           "echo_bench: process %zu: cannot be told to "
                           "start\n",
                           i + 1);
        fail(i, SET_UP_FAILED);
      }
    }
  }

  // A line of its log (or its word that its connections are made).
  void take_line(size_t i, const std::string &line) {
    if (line == READY_LINE) {
      if (++ready_ == members_.size() && !failed_) {
        start_all();
      }
      return;
    }
    std::string why;
    if (!members_[i].stopped && !parsers_[i].line(line, why)) {
      (void)std::fprintf(stderr, "echo_bench: %s\n", why.c_str());
      fail(i, VERIFICATION_FAILED);
    }
  }

  // A line of its standard error, printed with its number: its own
  // errors, or what its system said (a loader, a sanitizer, Wine), which
  // is no part of its log and fails nothing.
  void take_error(size_t i, const std::string &line) {
    static const char OWN[] = "echo_bench: ";
    if (line.empty()) {
      return;
    }
    const bool own = line.compare(0, sizeof OWN - 1, OWN) == 0;
    if (own && first_said_.empty()) {
      first_said_ = line.substr(sizeof OWN - 1);
    }
    (void)std::fprintf(stderr, "echo_bench: process %zu: %s\n", i + 1,
                       line.c_str() + (own ? sizeof OWN - 1 : 0));
  }

  void ended(size_t i) {
    member &m = members_[i];
    m.running = false;
    const int status = end_of_process(m.p);
    if (m.stopped) {
      return;
    }
    m.status = status;
    std::string why;
    if (status == PASSED && !parsers_[i].end(why)) {
      (void)std::fprintf(stderr, "echo_bench: %s\n", why.c_str());
      m.status = VERIFICATION_FAILED;
    }
    if (m.status != PASSED) {
      if (status > SET_UP_FAILED) {
        (void)std::fprintf(stderr,
                           "echo_bench: process %zu: ended with "
                           "status %d\n",
                           i + 1, status);
      }
      fail(i, m.status);
    }
  }

  // The run fails with the first process that does: the others stop.
  void fail(size_t i, int status) {
    members_[i].status = status;
    if (!failed_) {
      failed_ = true;
      failure_ = status == SET_UP_FAILED ? SET_UP_FAILED : VERIFICATION_FAILED;
      stop_all();
    }
  }

  const options &o_;
  const bool quiet_;
  std::vector<member> members_;
  std::vector<hlog_log> logs_;
  std::vector<hlog_parser> parsers_;
  log_merge merge_;
  bool failed_ = false, stopping_ = false;
  int failure_ = PASSED;   // the status of the first that failed
  size_t ready_ = 0;       // processes with their connections made
  std::string first_said_; // the first error a process printed
};

} // namespace

int processes_asked(const options &o) {
  return o.processes == 0 ? processors_available() : o.processes;
}

int run_processes(const options &o, int processes, int argc,
                  const char *const *argv) {
  if (!shares_possible(o, processes)) {
    return SET_UP_FAILED;
  }
  // Opened before any load goes out: a file that cannot be written would
  // lose what the run measured.
  FILE *histogram = nullptr;
  if (!o.histogram.empty() &&
      (histogram = std::fopen(o.histogram.c_str(), "w")) == nullptr) {
    (void)std::fprintf(stderr,
                       "echo_bench: --histogram: '%s' cannot be written\n",
                       o.histogram.c_str());
    return SET_UP_FAILED;
  }
  FILE *hlog = nullptr;
  if (!o.hlog.empty() && !open_hlog(o.hlog, hlog)) {
    if (histogram != nullptr) {
      (void)std::fclose(histogram);
    }
    return SET_UP_FAILED;
  }
  catch_stop_requests();
  group g(o, processes);
  int status = SET_UP_FAILED;
  merged_run m;
  if (g.start(argc, argv)) {
    g.follow();
    status = g.finish(histogram, hlog, m);
  }
  if (!close_hlog(o.hlog, hlog) && status == PASSED) {
    status = SET_UP_FAILED;
  }
  if (histogram != nullptr && std::fclose(histogram) != 0) {
    (void)std::fprintf(stderr,
                       "echo_bench: --histogram: '%s' cannot be written\n",
                       o.histogram.c_str());
    status = status == PASSED ? SET_UP_FAILED : status;
  }
  return status;
}

int run_step_processes(const char *self, const options &o, int processes,
                       const std::vector<std::string> &words, FILE *hlog,
                       merged_run &m) {
  if (!shares_possible(o, processes)) {
    return SET_UP_FAILED;
  }
  std::vector<const char *> argv = {self};
  std::transform(words.begin(), words.end(), std::back_inserter(argv),
                 [](const std::string &w) { return w.c_str(); });
  catch_stop_requests();
  group g(o, processes, true);
  if (!g.start((int)argv.size(), argv.data())) {
    return SET_UP_FAILED;
  }
  g.follow();
  return g.finish(nullptr, hlog, m);
}
