// echo_bench's interval logs (--hlog), of runs (the histogram's encoding
// alone: ../unit/hlog_codec_test.cpp): a run's log against a server of
// known latency read by HdrHistogram's reference implementation (its Java
// HistogramLogProcessor), which must find our percentiles; two runs
// merged by `echo_bench merge` equal to the reference's sum of both; and
// logs that cannot be merged refused with their file and line, nothing
// printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_runs.h"
#include "child_process.h"
#include "hlog/hlog_codec.h"
#include "hlog/hlog_format.h"
#include "hlog/log_merge.h"
#include "hlog_samples.h"
#include "measure/latency_histogram.h"
#include "platform/bench_platform.h"

namespace {

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> merge_words(std::vector<std::string> more) {
  std::vector<std::string> words =
      command_words("ECHO_BENCH_COMMAND", ECHO_BENCH_PATH);
  words.push_back("merge");
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

// The value and count columns of a percentile text: what the reference and
// we print alike (the mean differs: each takes another point of a step).
std::string ladder(const std::string &hgrm) {
  std::istringstream lines(hgrm);
  std::string line, out;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    double value = 0, percentile = 0;
    long long count = 0;
    if (line[0] != '#' && fields >> value >> percentile >> count) {
      out += std::to_string(value) + " " + std::to_string(count) + "\n";
    }
  }
  return out;
}

// HistogramLogProcessor over the log in path, values in microseconds: the
// total's percentile text.
std::string reference_percentiles(const std::string &path) {
  const scratch_file out;
  const program_run java =
      run_captured({JAVA_PATH, "-cp", HDRHISTOGRAM_JAR,
                    "org.HdrHistogram.HistogramLogProcessor", "-i", path, "-o",
                    out.path(), "-outputValueUnitRatio", "1"},
                   milliseconds(60000));
  EXPECT_EQ(java.status, 0) << java.err;
  const std::string hgrm = read_text(std::string(out.path()) + ".hgrm");
  (void)std::remove((std::string(out.path()) + ".hgrm").c_str());
  return hgrm;
}

// The StartTime of a log's text, seconds since the epoch.
double start_time(const std::string &log) {
  const size_t at = log.find("#[StartTime: ");
  return at == std::string::npos ? -1
                                 : std::strtod(log.c_str() + at + 13, nullptr);
}

// Two logs as the reference reads one: the second's intervals after the
// first's, their times from the first's StartTime.
std::string as_one_log(const std::string &first, const std::string &second) {
  const double shift = start_time(second) - start_time(first);
  std::istringstream lines(second);
  std::string out = first, line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') {
      char start[32];
      (void)std::snprintf(start, sizeof start, "%.3f",
                          std::strtod(line.c_str(), nullptr) + shift);
      out += start + line.substr(line.find(',')) + "\n";
    }
  }
  return out;
}

// Two runs against a server that holds each echo 2 ms, one connection at
// a time, logged.
struct logged_run {
  scratch_file log, histogram;
  program_run run;
  double started = 0, ended = 0; // the run's, by the wall clock
};

double wall_clock_now() {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void run_logged(logged_run &r, const char *connections) {
  listener port;
  child_process hold({FAULTY_SERVER_PATH, "hold", "2"}, port.fd());
  r.started = wall_clock_now();
  r.run = run_captured(
      bench_words(port, {"--seconds", "1", "--warmup", "0.2", "--connections",
                         connections, "--interval", "0.25", "--hlog",
                         r.log.path(), "--histogram", r.histogram.path()}),
      milliseconds(30000));
  r.ended = wall_clock_now();
  ASSERT_EQ(r.run.status, 0) << r.run.err;
}

TEST(Hlog, TheReferenceReadsOurPercentilesAndOurMergeIsItsSum) {
  logged_run first, second;
  run_logged(first, "1");
  run_logged(second, "3");
  if (HasFatalFailure()) {
    return;
  }
  const std::string ours = read_text(first.histogram.path());
  const std::string reference = reference_percentiles(first.log.path());
  // The same layout: the same steps, so the same values, not only within
  // the 0.1 % that three significant digits keep.
  ASSERT_FALSE(ladder(ours).empty()) << ours;
  EXPECT_EQ(ladder(reference), ladder(ours)) << reference;
  // Held 2 ms each: the log's unit is the microsecond.
  std::istringstream first_line(ladder(reference));
  double least = 0;
  first_line >> least;
  EXPECT_GE(least, 2000) << reference;
  EXPECT_LT(least, 200000) << reference;

  // The log starts when the run did, by the wall clock, which aligns logs
  // of several machines; each interval's maximum is its histogram's, in
  // milliseconds.
  // Its measured second starts after the 0.2 s warm-up and ends before
  // the run did (StartTime is to the millisecond).
  const std::string log = read_text(first.log.path());
  EXPECT_GE(start_time(log), first.started + 0.2 - 0.001) << log;
  EXPECT_LE(start_time(log) + 1, first.ended + 0.001) << log;
  std::istringstream lines(log);
  std::string line;
  int intervals = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] < '0' || line[0] > '9') {
      continue;
    }
    std::istringstream fields(line);
    double start = 0, length = 0, max = 0;
    char comma = 0;
    fields >> start >> comma >> length >> comma >> max >> comma;
    latency_histogram h;
    std::string histogram, why;
    std::getline(fields, histogram);
    ASSERT_TRUE(hlog_decode(histogram, h, why)) << why;
    EXPECT_DOUBLE_EQ(max, h.max() / 1000) << line;
    EXPECT_NEAR(start, 0.25 * intervals, 1e-3) << line;
    intervals++;
  }
  EXPECT_EQ(intervals, 4) << log;

  // Merged by us, each log's intervals add up to its run's histogram.
  const scratch_file merged;
  program_run merge = run_captured(
      merge_words({first.log.path(), "--histogram", merged.path()}),
      milliseconds(30000));
  ASSERT_EQ(merge.status, 0) << merge.err;
  EXPECT_EQ(read_text(merged.path()), ours);
  // And its report is the run's own, after the intervals, but for the
  // set-up line: how the connections were opened is not in the log; where
  // its round trips ended, and how late the tool read, are.
  std::string run_report = first.run.out;
  const size_t set_up = run_report.find("\nset-up: ");
  ASSERT_NE(set_up, std::string::npos) << first.run.out;
  run_report.erase(set_up + 1, run_report.find('\n', set_up + 1) - set_up);
  ASSERT_GE(merge.out.size(), run_report.size());
  EXPECT_EQ(merge.out.substr(merge.out.size() - run_report.size()), run_report);

  // Both runs merged: the reference's sum of both logs' intervals, read
  // as one log.
  const scratch_file both;
  write_text(both.path(), as_one_log(read_text(first.log.path()),
                                     read_text(second.log.path())));
  merge = run_captured(merge_words({"--histogram", merged.path(),
                                    first.log.path(), second.log.path()}),
                       milliseconds(30000));
  ASSERT_EQ(merge.status, 0) << merge.err;
  EXPECT_EQ(ladder(read_text(merged.path())),
            ladder(reference_percentiles(both.path())));
  EXPECT_NE(merge.out.find("pingpong 4 x 64 B: "), std::string::npos)
      << merge.out;

  // A log that started 0.2 s after the other: its quarter-seconds count in
  // the whole's quarters their middles fall in, each the one after its
  // own start's, so the whole has one more.
  std::string later = log;
  const size_t at = later.find("#[StartTime: ") + 13;
  const size_t end = later.find(' ', at);
  char shifted[32];
  (void)std::snprintf(shifted, sizeof shifted, "%.3f", start_time(log) + 0.2);
  later.replace(at, end - at, shifted);
  write_text(both.path(), later);
  merge = run_captured(merge_words({"--json", first.log.path(), both.path()}),
                       milliseconds(30000));
  ASSERT_EQ(merge.status, 0) << merge.err;
  EXPECT_EQ(std::count(merge.out.begin(), merge.out.end(), '\n'), 6)
      << merge.out;
  // The first quarter holds the first log's first quarter alone.
  const std::string first_slot = merge.out.substr(0, merge.out.find('\n'));
  EXPECT_EQ(first_slot.find("{\"interval\": [0.000, 0.250]"), 0u) << merge.out;
  const std::string own = first.run.out.substr(0, first.run.out.find('\n'));
  EXPECT_EQ(own.find("0-0.25 s: "), 0u) << first.run.out;
  EXPECT_NEAR(json_number(first_slot, "messages_per_s"),
              std::strtod(own.c_str() + 10, nullptr), 0.5)
      << first_slot << "\n"
      << own;
  // Both runs' rates, connections and messages add up.
  EXPECT_NE(merge.out.find("\"connections\": 2,"), std::string::npos)
      << merge.out;
}

// A stream times no message: its log's intervals carry the bytes echoed
// in each, which add up to the run's, which the reference reads as
// intervals (a line it does not know would stop it short), and which a
// merge prints as the run printed them.
TEST(Hlog, AStreamsIntervalsCarryTheirBytes) {
  const scratch_file log;
  program_run run;
  {
    listener port;
    child_process echo({FAULTY_SERVER_PATH, "none"}, port.fd());
    run = run_captured(
        bench_words(port, {"--mode", "stream", "--seconds", "1", "--warmup",
                           "0.2", "--connections", "2", "--interval", "0.25",
                           "--json", "--hlog", log.path()}),
        milliseconds(30000));
  }
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string text = read_text(log.path());
  std::istringstream lines(text);
  std::string line;
  long long said = -1, total = 0;
  int intervals = 0;
  while (std::getline(lines, line)) {
    if (line.rfind(HLOG_BYTES_PREFIX, 0) == 0) {
      said = std::strtoll(line.c_str() + std::strlen(HLOG_BYTES_PREFIX),
                          nullptr, 10);
    } else if (!line.empty() && line[0] >= '0' && line[0] <= '9') {
      // Each interval's bytes come before it.
      EXPECT_GE(said, 0) << text;
      total += said;
      said = -1;
      intervals++;
    }
  }
  EXPECT_EQ(intervals, 4) << text;
  EXPECT_GT(total, 0) << text;
  EXPECT_NE(text.find(", bytes " + std::to_string(total) + ", "),
            std::string::npos)
      << text;

  // The reference's interval lines, one each of ours.
  const scratch_file out;
  const program_run java =
      run_captured({JAVA_PATH, "-cp", HDRHISTOGRAM_JAR,
                    "org.HdrHistogram.HistogramLogProcessor", "-i", log.path(),
                    "-o", out.path(), "-outputValueUnitRatio", "1"},
                   milliseconds(60000));
  (void)std::remove((std::string(out.path()) + ".hgrm").c_str());
  EXPECT_EQ(java.status, 0) << java.err;
  EXPECT_EQ(java.err, "");
  const std::string read = read_text(out.path());
  std::istringstream reference(read);
  int read_intervals = 0;
  while (std::getline(reference, line)) {
    read_intervals += line.find(": I:0 ") != std::string::npos;
  }
  EXPECT_EQ(read_intervals, intervals) << read;

  // Merged: each interval's MB/s and the report's are the run's own (an
  // interval may carry none, where a busy machine held the tool up
  // throughout it; the run's do).
  const program_run merge =
      run_captured(merge_words({"--json", log.path()}), milliseconds(30000));
  ASSERT_EQ(merge.status, 0) << merge.err;
  std::istringstream ran(run.out), merged(merge.out);
  std::string own, again;
  int compared = 0, carried = 0;
  while (std::getline(ran, own) && std::getline(merged, again)) {
    carried += json_number(own, "mb_per_s") > 0;
    EXPECT_NEAR(json_number(again, "mb_per_s"), json_number(own, "mb_per_s"),
                json_number(own, "mb_per_s") / 1000 + 0.01)
        << own << "\n"
        << again;
    compared++;
  }
  EXPECT_EQ(compared, 5) << run.out << merge.out;
  EXPECT_GE(carried, 2) << run.out;
}

// The line of text that holds at, from 1.
int line_of(const std::string &text, size_t at) {
  return 1 + (int)std::count(text.begin(), text.begin() + (long)at, '\n');
}

TEST(Hlog, ALogThatCannotBeMergedIsRefusedWithItsFileAndLine) {
  logged_run good;
  run_logged(good, "1");
  if (HasFatalFailure()) {
    return;
  }
  const std::string log = read_text(good.log.path());
  const size_t second_interval = log.find("\n0.250,") + 1;
  ASSERT_NE(second_interval, 0u) << log;
  const size_t histogram = log.find("HISTF", second_interval);
  const int interval_line = line_of(log, second_interval);
  const latency_histogram two_digits_source = histogram_of({{2100, 3}});
  const std::string two_digits =
      reencoded(two_digits_source, [](std::string &b) { b[15] = 2; });
  const size_t closing = log.find("#[echo_bench run: ");
  const struct {
    const char *what;
    std::string text;
    int line; // that the refusal names
    const char *says;
  } cases[] = {
      {"a corrupt histogram",
       log.substr(0, histogram + 40) + "AAAA" + log.substr(histogram + 44),
       interval_line, "decompress"},
      {"a wrong cookie",
       log.substr(0, histogram) + "HISTE" + log.substr(histogram + 5),
       interval_line, "cookie"},
      {"another precision",
       log.substr(0, histogram) + two_digits +
           log.substr(log.find('\n', histogram)),
       interval_line, "precision"},
      {"another unit",
       log.substr(0, log.find("#[Values in ")) + "#[Values in nanoseconds]" +
           log.substr(log.find('\n', log.find("#[Values in "))),
       2, "unit"},
      {"a line that is not an interval's",
       log.substr(0, second_interval) + "0.250,0.250\n" +
           log.substr(second_interval),
       interval_line, "not an interval"},
      {"a log cut short in a line", log.substr(0, histogram + 10),
       interval_line, "cut short"},
      {"a log cut short after a line", log.substr(0, closing),
       line_of(log, closing) - 1, "cut short"},
      {"two runs appended to one file", log + log, line_of(log, log.size()),
       "another run's log after this one's closing line"},
      {"an interval's bytes that are not a number",
       log.substr(0, second_interval) + HLOG_BYTES_PREFIX + "many]\n" +
           log.substr(second_interval),
       interval_line, "an interval's bytes that are not a number"},
      {"a run of another message size",
       log.substr(0, log.find(", size 64,", closing)) + ", size 65," +
           log.substr(log.find(", size 64,", closing) + 10),
       line_of(log, closing), "not pingpong x 64 B"},
  };
  for (const auto &c : cases) {
    const scratch_file bad;
    write_text(bad.path(), c.text);
    const program_run merge = run_captured(
        merge_words({good.log.path(), bad.path()}), milliseconds(30000));
    EXPECT_EQ(merge.status, 2) << c.what;
    EXPECT_EQ(merge.out, "") << c.what;
    const std::string where =
        std::string(bad.path()) + ":" + std::to_string(c.line) + ": ";
    EXPECT_NE(merge.err.find(where), std::string::npos)
        << c.what << ": " << merge.err;
    EXPECT_NE(merge.err.find(c.says), std::string::npos)
        << c.what << ": " << merge.err;
  }
}

} // namespace

namespace {

// --hlog -: standard output holds the log and nothing else, with --rate's
// lateness tagged beside the round trips, and a log that merges to the
// run's report; a failed run's log says so, and its merge fails with it.
TEST(Hlog, OnStandardOutputTheLogIsAllThereIs) {
  const scratch_file log;
  program_run run;
  {
    listener port;
    child_process hold({FAULTY_SERVER_PATH, "hold", "2"}, port.fd());
    run = run_captured(
        bench_words(port, {"--seconds", "1", "--warmup", "0.2", "--rate", "200",
                           "--interval", "0.5", "--hlog", "-"}),
        milliseconds(30000));
  }
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::istringstream lines(run.out);
  std::string line;
  int rounds = 0, late = 0;
  while (std::getline(lines, line)) {
    const bool known = line[0] == '#' || line[0] == '"' ||
                       (line[0] >= '0' && line[0] <= '9') ||
                       line.rfind("Tag=sent-late,", 0) == 0;
    EXPECT_TRUE(known) << line;
    rounds += line[0] >= '0' && line[0] <= '9';
    late += line.rfind("Tag=sent-late,", 0) == 0;
  }
  EXPECT_EQ(rounds, 2) << run.out;
  EXPECT_EQ(late, rounds) << run.out;
  write_text(log.path(), run.out);
  const program_run merge =
      run_captured(merge_words({log.path()}), milliseconds(30000));
  ASSERT_EQ(merge.status, 0) << merge.err;
  EXPECT_NE(merge.out.find("asked 200 messages/s"), std::string::npos)
      << merge.out;
  EXPECT_NE(merge.out.find("sent late: p50 "), std::string::npos) << merge.out;
  // A machine that holds the server up far enough leaves every message of
  // the measured time due before it (the schedule's backlog): none was
  // sent late in it, and the merge says so.
  if (merge.out.find("the server fell behind the schedule") ==
      std::string::npos) {
    EXPECT_EQ(merge.out.find("sent late: p50 - us"), std::string::npos)
        << merge.out;
  }
  // Two such runs asked twice the rate.
  const program_run twice =
      run_captured(merge_words({log.path(), log.path()}), milliseconds(30000));
  EXPECT_NE(twice.out.find("asked 400 messages/s"), std::string::npos)
      << twice.out;
}

TEST(Hlog, AFailedRunsLogSaysSoAndItsMergeFails) {
  const scratch_file log, histogram, merged;
  program_run run;
  {
    listener port;
    child_process closing({FAULTY_SERVER_PATH, "close"}, port.fd());
    run = run_captured(
        bench_words(port, {"--seconds", "1", "--warmup", "0", "--hlog",
                           log.path(), "--histogram", histogram.path()}),
        milliseconds(30000));
  }
  ASSERT_EQ(run.status, 1) << run.out;
  const std::string text = read_text(log.path());
  EXPECT_NE(text.find("#[echo_bench failure: connection 1 to 127.0.0.1:"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(", errors 1, "), std::string::npos) << text;
  const program_run merge = run_captured(
      merge_words({"--json", "--histogram", merged.path(), log.path()}),
      milliseconds(30000));
  EXPECT_EQ(merge.status, 1) << merge.err;
  // What it measured before it failed, in the interval cut short there.
  EXPECT_NE(read_text(histogram.path()).find("Total count    =            1]"),
            std::string::npos)
      << read_text(histogram.path());
  EXPECT_EQ(read_text(merged.path()), read_text(histogram.path()));
  EXPECT_EQ(json_errors(merge.out.substr(merge.out.rfind("{\"mode\""))), 1)
      << merge.out;
  // How the connections were opened is not in a log: not measured.
  EXPECT_NE(merge.out.find("\"set_up_s\": null, \"addresses_used\": null, "
                           "\"addresses\": []}"),
            std::string::npos)
      << merge.out;
  EXPECT_NE(merge.out.find("\"failure\": \"connection 1 to 127.0.0.1:"),
            std::string::npos)
      << merge.out;
}

} // namespace

namespace {

// Into a pipe (kubectl logs -f, tee), each interval shows as it ends, not
// when a buffer fills or the run ends; without --interval, each is the
// second the manual gives. The run is longer than the test waits: its
// first interval must come while it still runs, before its closing line,
// and before the next few (a reader slow by a second or two may find two
// or three at once; a 4 KiB buffer holds more).
TEST(Hlog, IntoAPipeEachSecondShowsAsItEnds) {
  listener port;
  child_process echo({FAULTY_SERVER_PATH, "none"}, port.fd());
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t parent = getpid();
  const std::vector<std::string> words =
      bench_words(port, {"--seconds", "30", "--warmup", "0", "--hlog", "-"});
  const pid_t bench = fork();
  ASSERT_GE(bench, 0);
  if (bench == 0) {
    end_with_parent(parent);
    (void)dup2(out[1], 1);
    (void)close(out[0]);
    (void)close(out[1]);
    exec_words(words);
  }
  (void)close(out[1]);
  std::string text, first_interval;
  int intervals = 0; // come with the first
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(40000);
  while (first_interval.empty() &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd ready = {out[0], POLLIN, 0};
    if (poll(&ready, 1, 500) <= 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    text.append(buffer, (size_t)n);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line) && !lines.eof()) {
      if (line[0] >= '0' && line[0] <= '9') {
        intervals++;
        if (first_interval.empty()) {
          first_interval = line;
        }
      }
    }
  }
  (void)kill(bench, SIGKILL);
  (void)waitpid(bench, nullptr, 0);
  (void)close(out[0]);
  ASSERT_FALSE(first_interval.empty()) << text;
  EXPECT_EQ(text.find("#[echo_bench run: "), std::string::npos)
      << "the first interval came with the run's end:\n"
      << text;
  // Not a buffer's worth at once: 4 KiB holds several seconds of them.
  EXPECT_LE(intervals, 3) << "the first interval came with the next ones:\n"
                          << text;
  EXPECT_EQ(first_interval.rfind("0.000,1.000,", 0), 0u) << first_interval;
}

// A log of messages of 64 B, its seconds in equal intervals, and the
// run's closing line, after its failure line when it failed.
struct made_run {
  double start = 1797486264.5, seconds = 2;
  unsigned long long bytes = 64000;
  double client_cpu = 0.1, server_cpu = -1;
  int intervals = 1;
  long errors = 0;
  std::string failure;
};

std::string made_log(const made_run &m) {
  hlog_run run;
  run.mode = "pingpong";
  run.connections = 1;
  run.size = 64;
  run.seconds = m.seconds;
  run.bytes = m.bytes;
  run.errors = m.errors;
  run.client_cpu = m.client_cpu;
  run.server_cpu = m.server_cpu;
  const latency_histogram h = histogram_of({{100, 3}, {250, 1}});
  char head[128];
  (void)std::snprintf(head, sizeof head,
                      "#[StartTime: %.3f (seconds since "
                      "epoch), a day]\n",
                      m.start);
  std::string text = std::string(HLOG_VERSION_LINE) + "\n" + HLOG_UNIT_LINE +
                     "\n" + head + HLOG_LEGEND_LINE + "\n";
  const double length = m.seconds / m.intervals;
  for (int i = 0; i < m.intervals; i++) {
    char interval[64];
    (void)std::snprintf(interval, sizeof interval, "%.3f,%.3f,0.250,",
                        i * length, length);
    text += interval + hlog_encode(h) + "\n";
  }
  if (!m.failure.empty()) {
    text += std::string(HLOG_FAILURE_PREFIX) + m.failure + "]\n";
  }
  return text + hlog_run_line(run) + "\n";
}

std::string made_log(double start, double seconds, unsigned long long bytes,
                     double client_cpu) {
  made_run m;
  m.start = start;
  m.seconds = seconds;
  m.bytes = bytes;
  m.client_cpu = client_cpu;
  return made_log(m);
}

// Merged, the runs' messages, bytes and processor times add up over the
// time they ran together: every log's, not the first's or the last's.
TEST(Hlog, AMergeTakesItsFiguresFromEveryLog) {
  const struct {
    unsigned long long bytes;
    double client_cpu;
  } runs[] = {{64000, 0.1}, {640000, 0.5}, {128000, 0.2}};
  std::vector<scratch_file> files(3);
  std::vector<std::string> words = {"--json"};
  for (size_t i = 0; i < 3; i++) {
    write_text(files[i].path(),
               made_log(1797486264.5, 2, runs[i].bytes, runs[i].client_cpu));
    words.push_back(files[i].path());
  }
  const program_run merge =
      run_captured(merge_words(words), milliseconds(30000));
  ASSERT_EQ(merge.status, 0) << merge.err;
  const std::string report = merge.out.substr(merge.out.rfind("{\"mode\""));
  // 832,000 B of 64 in 2 s; 0.8 s of processor time over 0.832 MB.
  EXPECT_DOUBLE_EQ(json_number(report, "messages_per_s"), 6500) << report;
  EXPECT_DOUBLE_EQ(json_number(report, "mb_per_s"), 0.42) << report;
  EXPECT_NEAR(json_number(report, "client_cpu_ms_per_mb"), 961.5385, 1e-4)
      << report;
  EXPECT_DOUBLE_EQ(json_number(report, "connections"), 3) << report;
}

// Merged, a failed run fails the whole, whatever log comes after it, its
// error in the interval it ended in and its failure as it wrote it; the
// server's processor time is the one log's that read it, and none when
// several did (each run watched the same server: theirs do not add up).
TEST(Hlog, AMergeKeepsEachLogsFailureAndTheServersTime) {
  made_run passed, failed, watched, watched_too;
  for (made_run *m : {&passed, &failed, &watched, &watched_too}) {
    m->intervals = 4;
  }
  failed.errors = 1;
  failed.failure = "connection 1 to 127.0.0.1:9: an echo [differs] at byte 7";
  watched.server_cpu = 0.25;
  watched_too.server_cpu = 0.5;
  const struct {
    const char *what;
    std::vector<made_run> logs;
    int status;
    long errors;
    int failed_interval; // of the whole's, from 0; -1: none
    double server_cpu;   // -1: null
  } cases[] = {
      {"failed, then passed", {failed, passed}, 1, 1, 3, -1},
      {"passed, then failed", {passed, failed}, 1, 1, 3, -1},
      {"failed twice", {failed, failed}, 1, 2, 3, -1},
      {"the server's time in the second log alone",
       {passed, watched, passed},
       0,
       0,
       -1,
       0.25},
      {"the server's time in two logs", {watched, watched_too}, 0, 0, -1, -1},
  };
  for (const auto &c : cases) {
    std::vector<scratch_file> files(c.logs.size());
    std::vector<std::string> words = {"--json"};
    for (size_t i = 0; i < c.logs.size(); i++) {
      write_text(files[i].path(), made_log(c.logs[i]));
      words.push_back(files[i].path());
    }
    const program_run merge =
        run_captured(merge_words(words), milliseconds(30000));
    EXPECT_EQ(merge.status, c.status) << c.what << ": " << merge.err;
    const size_t at = merge.out.rfind("{\"mode\"");
    ASSERT_NE(at, std::string::npos) << c.what << ": " << merge.out;
    const std::string report = merge.out.substr(at);
    EXPECT_EQ(json_errors(report), c.errors) << c.what << ": " << report;
    const std::string failure =
        c.errors == 0 ? "null" : "\"" + failed.failure + "\"";
    EXPECT_NE(report.find("\"failure\": " + failure), std::string::npos)
        << c.what << ": " << report;
    if (c.server_cpu < 0) {
      EXPECT_NE(report.find("\"server_cpu_s\": null"), std::string::npos)
          << c.what << ": " << report;
    } else {
      EXPECT_DOUBLE_EQ(json_number(report, "server_cpu_s"), c.server_cpu)
          << c.what << ": " << report;
    }
    std::istringstream lines(merge.out.substr(0, at));
    std::string line;
    int interval = 0;
    while (std::getline(lines, line)) {
      const long errors = json_errors(line);
      EXPECT_EQ(errors, interval == c.failed_interval ? c.errors : 0)
          << c.what << ": interval " << interval << ": " << line;
      interval++;
    }
    EXPECT_EQ(interval, 4) << c.what << ": " << merge.out;
  }
}

// Logs that do not cover the same seconds, begun or ended apart, leave the
// whole's first or last intervals with part of the load: merge says so,
// with each log's share of the whole and where it lies in it. Apart by a
// twentieth of an interval is starting together; by half of one is not.
TEST(Hlog, LogsThatCoverOtherSecondsAreSaidWithTheirShares) {
  const struct {
    const char *what;
    double start, seconds; // the second log's; the first: 0 and 2 s
    const char *said;      // each log's line, $1 and $2 its file; "": none
  } cases[] = {
      {"together", 0, 2, ""},
      {"a twentieth of an interval apart", 0.05, 2, ""},
      {"half an interval apart", 0.5, 2,
       "$1: 2.000 s of the whole's 2.500 s (80 %), from 0.000 s to 2.000 s\n"
       "$2: 2.000 s of the whole's 2.500 s (80 %), from 0.500 s to 2.500 s\n"},
      {"begun together, ended apart", 0, 3,
       "$1: 2.000 s of the whole's 3.000 s (67 %), from 0.000 s to 2.000 s\n"
       "$2: 3.000 s of the whole's 3.000 s (100 %), from 0.000 s to 3.000 s\n"},
      // The whole ends with the log that ends last, not with the last given.
      {"begun together, the first ended last", 0, 1,
       "$1: 2.000 s of the whole's 2.000 s (100 %), from 0.000 s to 2.000 s\n"
       "$2: 1.000 s of the whole's 2.000 s (50 %), from 0.000 s to 1.000 s\n"},
      {"begun apart, ended together", 1, 1,
       "$1: 2.000 s of the whole's 2.000 s (100 %), from 0.000 s to 2.000 s\n"
       "$2: 1.000 s of the whole's 2.000 s (50 %), from 1.000 s to 2.000 s\n"},
  };
  for (const auto &c : cases) {
    made_run first, second;
    first.intervals = 2; // of a second each
    second.start = first.start + c.start;
    second.seconds = c.seconds;
    second.intervals = (int)c.seconds;
    const scratch_file a, b;
    write_text(a.path(), made_log(first));
    write_text(b.path(), made_log(second));
    const program_run merge =
        run_captured(merge_words({a.path(), b.path()}), milliseconds(30000));
    EXPECT_EQ(merge.status, 0) << c.what << ": " << merge.err;
    std::string said;
    if (*c.said != '\0') {
      said = "echo_bench merge: the logs do not cover the same seconds: the "
             "intervals at either end hold part of the load\n";
      std::istringstream lines(c.said);
      for (std::string line; std::getline(lines, line);) {
        const std::string &name = line[1] == '1' ? a.path() : b.path();
        said += "echo_bench merge:   " + name + line.substr(2) + "\n";
      }
    }
    // A Windows build ends its lines with CR LF.
    std::string err = merge.err;
    err.erase(std::remove(err.begin(), err.end(), '\r'), err.end());
    EXPECT_EQ(err, said) << c.what;
  }
}

// Processes started together and asked to measure the same seconds, one of
// them held up at its end by a busy machine, cover the same seconds: only
// those that began apart, or ended short of the asked time, are said.
TEST(Hlog, ProcessesThatStoppedLateStillCoverTheSameSeconds) {
  const struct {
    const char *what;
    double asked;          // 0: logs of files, their asked time not known
    double start, seconds; // the second log's; the first: 0 and 1.8 s
    bool said;
  } cases[] = {
      {"both late, a fifth of a second apart", 1.5, 0, 1.6, false},
      {"files a fifth of a second apart", 0, 0, 1.6, true},
      {"one ended short of the asked time", 1.5, 0, 1.2, true},
      {"one began apart", 1.5, 0.3, 1.5, true},
  };
  for (const auto &c : cases) {
    std::vector<hlog_log> logs(2);
    logs[1].start = c.start;
    logs[1].run.seconds = c.seconds;
    logs[0].run.seconds = 1.8;
    for (size_t i = 0; i < logs.size(); i++) {
      logs[i].name = "process " + std::to_string(i + 1);
      logs[i].started = logs[i].closed = true;
      logs[i].start += 1797549144;
      logs[i].run.mode = "pingpong";
      logs[i].run.connections = 1;
      logs[i].run.size = 64;
    }
    log_merge merge(logs, 64, true, "echo_bench: ", c.asked);
    merged_run m;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    merge.finish(m);
    const std::string err = testing::internal::GetCapturedStderr();
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.find("do not cover the same seconds") != std::string::npos,
              c.said)
        << c.what << ": " << err;
  }
}

} // namespace

namespace {

double field_after(const std::string &text, const std::string &name) {
  const size_t at = text.find(name);
  return at == std::string::npos
             ? -1
             : std::strtod(text.c_str() + at + name.size(), nullptr);
}

// A log is the last run's: a rerun into the same file replaces it, and
// merged it is that run's report, sent late as the run found it; its
// date is by UTC whatever the zone the tool runs in (a zone given by its
// rule, which needs no zone files).
TEST(Hlog, ARerunReplacesItsLogWhichKeepsTheRunsLatenessAndUtc) {
  const scratch_file log;
  program_run run;
  {
    listener port;
    child_process hold({FAULTY_SERVER_PATH, "hold", "2"}, port.fd());
    run = run_captured(bench_words(port, {"--seconds", "0.5", "--warmup", "0",
                                          "--hlog", log.path()}),
                       milliseconds(30000));
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> words = {"env", "TZ=EST5EDT,M3.2.0,M11.1.0"};
    const std::vector<std::string> bench =
        bench_words(port, {"--seconds", "1", "--warmup", "0.2", "--rate", "200",
                           "--interval", "0.5", "--hlog", log.path()});
    words.insert(words.end(), bench.begin(), bench.end());
    run = run_captured(words, milliseconds(30000));
  }
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string text = read_text(log.path());
  size_t runs = 0;
  for (size_t at = text.find("#[echo_bench run: "); at != std::string::npos;
       at = text.find("#[echo_bench run: ", at + 1)) {
    runs++;
  }
  EXPECT_EQ(runs, 1u) << text;

  // The date is of the StartTime's whole second (written to the
  // millisecond, it may have rounded up to the next).
  const double start = start_time(text);
  std::string dates;
  for (const double second : {start, start - 0.001}) {
    const auto whole = (std::time_t)second;
    char date[64] = "";
    (void)std::strftime(date, sizeof date, "%a %b %d %H:%M:%S UTC %Y",
                        std::gmtime(&whole));
    dates += date;
    dates += " or ";
    if (text.find(std::string(" (seconds since epoch), ") + date + "]\n") !=
        std::string::npos) {
      dates.clear();
      break;
    }
  }
  EXPECT_EQ(dates, "") << text;

  const program_run merge =
      run_captured(merge_words({log.path()}), milliseconds(30000));
  ASSERT_EQ(merge.status, 0) << merge.err;
  const std::string own = run.out.substr(run.out.find("\nsent late: ") + 1);
  const size_t at = merge.out.find("\nsent late: ");
  ASSERT_NE(at, std::string::npos) << merge.out;
  const std::string merged = merge.out.substr(at + 1);
  for (const char *percentile : {"p50 ", "p99 "}) {
    const double expected = field_after(own, percentile);
    ASSERT_GE(expected, 0) << run.out;
    // Three significant digits: within a thousandth, and a step of the
    // lowest values.
    EXPECT_NEAR(field_after(merged, percentile), expected, expected / 1000 + 1)
        << percentile << "\n"
        << merged.substr(0, merged.find('\n')) << "\n"
        << own.substr(0, own.find('\n'));
  }
}

// A log that cannot be written all fails the run, into a file or
// standard output alike.
TEST(Hlog, ALogThatCannotBeWrittenFailsTheRun) {
  const struct {
    const char *into, *shell;
  } cases[] = {{"/dev/full", "exec \"$@\""}, {"-", "exec \"$@\" >/dev/full"}};
  for (const auto &c : cases) {
    const std::string into = c.into;
    listener port;
    child_process echo({FAULTY_SERVER_PATH, "none"}, port.fd());
    std::vector<std::string> words = {"sh", "-c", c.shell, "sh"};
    const std::vector<std::string> bench = bench_words(
        port, {"--seconds", "0.3", "--warmup", "0", "--hlog", into});
    words.insert(words.end(), bench.begin(), bench.end());
    const program_run run = run_captured(words, milliseconds(30000));
    EXPECT_EQ(run.status, 2) << into << ": " << run.err;
    EXPECT_NE(
        run.err.find("echo_bench: --hlog: '" + into + "' cannot be written"),
        std::string::npos)
        << into << ": " << run.err;
  }
}

} // namespace
