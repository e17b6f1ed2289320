// echo_bench --processes: N copies of the tool as one run. Their shares of
// the connections and of --rate add up exactly; what the run prints, its
// live intervals and its report, is what `echo_bench merge` prints of the
// log of the whole it writes, which holds each process's intervals and
// closing line as the process wrote them; a stream's bytes are its
// processes' added up; a process that meets a corrupting server fails the
// run at once, named, and the others are stopped with it, in either mode.
// Under Wine too: the Windows build starts its copies with CreateProcess.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench_runs.h"
#include "child_process.h"
#include "run/aligned_start.h"

namespace {

std::vector<std::string> merge_of(const std::string &log) {
  std::vector<std::string> words =
      command_words("ECHO_BENCH_COMMAND", ECHO_BENCH_PATH);
  words.insert(words.end(), {"merge", "--json", log});
  return words;
}

// Each process's closing line in the whole's log: its connections, rate
// and bytes, in the order of the processes.
struct process_run {
  int number;
  long connections, rate;
  unsigned long long bytes;
  double seconds;
};

// The number after "NAME " in line, or -1.
long long figure_of(const std::string &line, const std::string &name) {
  const size_t at = line.find(name + " ");
  return at == std::string::npos
             ? -1
             : std::strtoll(line.c_str() + at + name.size() + 1, nullptr, 10);
}

std::vector<process_run> processes_in(const std::string &log) {
  std::vector<process_run> runs;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("#[echo_bench process ", 0) == 0 &&
        line.find(": mode ") != std::string::npos) {
      const size_t seconds = line.find(", seconds ");
      runs.push_back({(int)figure_of(line, "process"),
                      (long)figure_of(line, ", connections"),
                      (long)figure_of(line, ", rate"),
                      (unsigned long long)figure_of(line, ", bytes"),
                      seconds == std::string::npos
                          ? -1
                          : std::strtod(line.c_str() + seconds + 10, nullptr)});
    }
  }
  return runs;
}

// The start of each round trips' interval line of a log (not the tagged).
std::vector<std::string> interval_starts(const std::string &log) {
  std::vector<std::string> starts;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') {
      starts.push_back(line.substr(0, line.find(',')));
    }
  }
  return starts;
}

double seconds_of(const std::function<void()> &run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

TEST(Processes, TheirSharesAddUpAndTheRunIsTheMergeOfTheirLogs) {
  if (!bench_starts_copies()) {
    GTEST_SKIP() << NO_COPIES;
  }
  const scratch_file whole;
  program_run run;
  {
    listener port;
    child_process server({FAULTY_SERVER_PATH, "none"}, port.fd());
    run =
        run_copies(bench_words(port, {"--processes", "3", "--connections", "10",
                                      "--rate", "1000", "--seconds", "1.5",
                                      "--warmup", "0.3", "--interval", "0.5",
                                      "--json", "--hlog", whole.path()}),
                   milliseconds(60000));
  }
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_EQ(run.err, "");
  const std::string log = whole.text();
  const std::vector<process_run> processes = processes_in(log);
  ASSERT_EQ(processes.size(), 3u) << log;
  const long connections[] = {4, 3, 3}, rates[] = {334, 333, 333};
  unsigned long long bytes = 0;
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(processes[i].number, (int)i + 1) << log;
    EXPECT_EQ(processes[i].connections, connections[i]) << log;
    EXPECT_EQ(processes[i].rate, rates[i]) << log;
    EXPECT_GT(processes[i].bytes, 0u) << log;
    bytes += processes[i].bytes;
  }
  // All of the same measured time: each half-second's three intervals, one
  // a process, start at the same time.
  const std::vector<std::string> starts = interval_starts(log);
  ASSERT_EQ(starts.size(), 9u) << log;
  for (size_t i = 0; i < starts.size(); i++) {
    EXPECT_EQ(starts[i], starts[i / 3 * 3]) << log;
  }
  // The report is of the whole: its messages are the processes'.
  const std::string report = run.out.substr(run.out.rfind("{\"mode\""));
  EXPECT_EQ(json_number(report, "connections"), 10) << report;
  EXPECT_EQ(json_number(report, "rate"), 1000) << report;
  EXPECT_EQ(json_number(report, "processes"), 3) << report;
  const double messages =
      json_number(report, "messages_per_s") * json_number(report, "seconds");
  EXPECT_NEAR(messages, (double)bytes / 64, (double)bytes / 64 / 500 + 1)
      << report;
  EXPECT_NE(log.find(", bytes " + std::to_string(bytes) + ", "),
            std::string::npos)
      << log;
  // The intervals came out as they ended: three of them, then the report,
  // and merged again from the log, the same lines and report.
  EXPECT_EQ(run.out.find("{\"interval\": [0.000, 0.500], "), 0u) << run.out;
  EXPECT_NE(run.out.find("{\"interval\": [1.000, 1.500], "), std::string::npos)
      << run.out;
  const program_run merge =
      run_captured(merge_of(whole.path()), milliseconds(30000));
  ASSERT_EQ(merge.status, 0) << merge.err;
  EXPECT_EQ(merge.out, run.out);
}

// A stream's processes each stream over their share of the connections:
// the whole's bytes, live and reported, are theirs added up.
TEST(Processes, AStreamsBytesAreThoseOfItsProcesses) {
  if (!bench_starts_copies()) {
    GTEST_SKIP() << NO_COPIES;
  }
  const scratch_file whole;
  program_run run;
  {
    listener port;
    child_process server({FAULTY_SERVER_PATH, "none"}, port.fd());
    run = run_copies(bench_words(port, {"--mode", "stream", "--processes", "2",
                                        "--connections", "3", "--seconds", "1",
                                        "--warmup", "0.2", "--interval", "0.5",
                                        "--json", "--hlog", whole.path()}),
                     milliseconds(60000));
  }
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_EQ(run.err, "");
  const std::string log = whole.text();
  const std::vector<process_run> processes = processes_in(log);
  ASSERT_EQ(processes.size(), 2u) << log;
  const long connections[] = {2, 1};
  unsigned long long bytes = 0;
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(processes[i].connections, connections[i]) << log;
    EXPECT_GT(processes[i].bytes, 0u) << log;
    bytes += processes[i].bytes;
  }
  EXPECT_NE(log.find("#[echo_bench run: mode stream, connections 3, size 64, "
                     "rate 0, seconds "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(", bytes " + std::to_string(bytes) + ", "),
            std::string::npos)
      << log;
  // Live: two half-seconds, whose bytes add up to the whole's.
  std::istringstream lines(run.out);
  std::string line;
  double live = 0;
  int intervals = 0;
  while (std::getline(lines, line) && line.rfind("{\"interval\": ", 0) == 0) {
    live += json_number(line, "mb_per_s") * 1e6 * 0.5;
    intervals++;
  }
  EXPECT_EQ(intervals, 2) << run.out;
  EXPECT_NEAR(live, (double)bytes, (double)bytes / 1000 + 2e4) << run.out;
  const std::string report = run.out.substr(run.out.rfind("{\"mode\""));
  EXPECT_NE(report.find("{\"mode\": \"stream\", \"connections\": 3, "),
            std::string::npos)
      << report;
  EXPECT_EQ(json_number(report, "processes"), 2) << report;
  EXPECT_NEAR(json_number(report, "mb_per_s") * 1e6 *
                  json_number(report, "seconds"),
              (double)bytes, (double)bytes / 200)
      << report;
  EXPECT_GT(json_number(report, "client_cpu_s"), 0) << report;
  const program_run merge =
      run_captured(merge_of(whole.path()), milliseconds(30000));
  ASSERT_EQ(merge.status, 0) << merge.err;
  EXPECT_EQ(merge.out, run.out);
}

TEST(Processes, OneThatMeetsACorruptingServerFailsTheRunAndTheOthersStop) {
  if (!bench_starts_copies()) {
    GTEST_SKIP() << NO_COPIES;
  }
  for (const char *mode : {"pingpong", "stream"}) {
    SCOPED_TRACE(mode);
    const auto run_against = [mode](const char *fault, const char *seconds,
                                    program_run &run) {
      listener port;
      child_process server({FAULTY_SERVER_PATH, fault}, port.fd());
      run = run_copies(bench_words(port, {"--mode", mode, "--processes", "2",
                                          "--connections", "2", "--seconds",
                                          seconds, "--warmup", "0"}),
                       milliseconds(60000));
      return at_address("connection 1: ", port);
    };
    program_run control, failed;
    const double control_s =
        seconds_of([&] { (void)run_against("none", "1", control); });
    ASSERT_EQ(control.status, 0) << control.err;
    std::string says;
    // The fault strikes one connection, that of one process: the other would
    // go on for 30 s.
    const double failed_s =
        seconds_of([&] { says = run_against("flip", "30", failed); });
    EXPECT_EQ(failed.status, 1) << failed.err;
    // Named with its number: one of the two.
    std::string which;
    for (const char *number : {"1", "2"}) {
      if (failed.err.find(std::string("echo_bench: process ") + number + ": " +
                          says + "a byte came back changed") !=
          std::string::npos) {
        which = number;
      }
    }
    ASSERT_FALSE(which.empty()) << failed.err;
    const std::string other = which == "1" ? "2" : "1";
    EXPECT_NE(failed.err.find("echo_bench: process " + other + ": stopped"),
              std::string::npos)
        << failed.err;
    EXPECT_LT(failed_s, 3 * control_s + 5) << failed.err;
    EXPECT_NE(failed.out.find("errors 1"), std::string::npos) << failed.out;
  }
}

// Each option split between the processes must give each one at least:
// refused before any process starts, naming the option.
TEST(Processes, SharesThatCannotBeMadeAreRefused) {
  const struct {
    std::vector<std::string> words;
    const char *said;
  } cases[] = {
      {{"--processes", "4", "--connections", "3"},
       "--processes 4: more processes than --connections (3): each needs one "
       "at least"},
      {{"--processes", "3", "--connections", "3", "--rate", "2"},
       "--processes 3: more processes than --rate (2): each needs one at "
       "least"},
      {{"--processes", "3", "--connections", "3", "--connect-rate", "2"},
       "--processes 3: more processes than --connect-rate (2): each needs one "
       "at least"},
  };
  for (const auto &c : cases) {
    listener port;
    const program_run run =
        run_copies(bench_words(port, c.words), milliseconds(30000));
    EXPECT_EQ(run.status, 2) << c.said << ": " << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_FALSE(port.has_waiting_connection()) << c.said;
  }
}

// A histogram file's value at a percentile ("0.500000000000"), or -1.
double value_at(const std::string &histogram, const std::string &percentile) {
  std::istringstream lines(histogram);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string value, at;
    if (words >> value >> at && at == percentile) {
      return std::strtod(value.c_str(), nullptr);
    }
  }
  return -1;
}

double wall_now() {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A run whose seconds are not a whole number of intervals: its last
// interval is cut at the whole's end, as long as the runs were asked to
// be, live as in the merge of its log; its warm-up is its own, not lost to
// starting the processes together; its --histogram is its latencies, as
// reported; and with --hlog - its standard output is the log alone, which
// merges into the same intervals.
TEST(Processes, WhatARunPrintsIsTheMergeOfItsLogToItsLastPartInterval) {
  if (!bench_starts_copies()) {
    GTEST_SKIP() << NO_COPIES;
  }
  const scratch_file whole, histogram, piped;
  program_run run, to_stdout;
  double launched = 0;
  {
    listener port;
    child_process server({FAULTY_SERVER_PATH, "none"}, port.fd());
    const std::vector<std::string> common = {
        "--processes", "2", "--connections", "2", "--seconds", "2.5",
        "--interval",  "1", "--warmup",      "1"};
    std::vector<std::string> words = common;
    words.insert(words.end(), {"--hlog", whole.path(), "--histogram",
                               histogram.path(), "--json"});
    launched = wall_now();
    run = run_copies(bench_words(port, words), milliseconds(60000));
    words = common;
    words.insert(words.end(), {"--hlog", "-"});
    to_stdout = run_copies(bench_words(port, words), milliseconds(60000));
  }
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  // The last interval is the part one from 2 s to where the whole ended: at
  // 2.5 s, or a few milliseconds after on a busy machine; short of a whole
  // second.
  const auto ends_the_last_part = [](const std::string &out,
                                     const std::string &from) {
    const size_t at = out.find(from);
    ASSERT_NE(at, std::string::npos) << out;
    const double end = std::strtod(out.c_str() + at + from.size(), nullptr);
    EXPECT_GE(end, 2.5) << out;
    EXPECT_LT(end, 3) << out;
  };
  ends_the_last_part(run.out, "{\"interval\": [2.000, ");
  const program_run merge =
      run_captured(merge_of(whole.path()), milliseconds(30000));
  ASSERT_EQ(merge.status, 0) << merge.err;
  EXPECT_EQ(merge.out, run.out);
  const std::string log = whole.text();
  const size_t at = log.find("#[StartTime: ");
  ASSERT_NE(at, std::string::npos) << log;
  // Each process turns the wall-clock time it is given into its steady
  // clock's and back into its log's StartTime, two pairs of readings that
  // a loaded machine may hold apart by some milliseconds: far less than
  // the warm-up it would lose.
  EXPECT_GE(std::strtod(log.c_str() + at + 13, nullptr), launched + 1 - 0.05)
      << std::to_string(launched)
      << ": the measured time began in the warm-up: " << log;
  const std::string report = run.out.substr(run.out.rfind("{\"mode\""));
  const std::string drawn = histogram.text();
  EXPECT_EQ(value_at(drawn, "0.500000000000"), json_number(report, "p50_us"))
      << drawn << report;
  const size_t max_at = drawn.find("#[Max     = ");
  ASSERT_NE(max_at, std::string::npos) << drawn;
  EXPECT_EQ(std::strtod(drawn.c_str() + max_at + 12, nullptr),
            json_number(report, "max_us"))
      << drawn << report;

  ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
  std::istringstream lines(to_stdout.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.rfind("#", 0) == 0 || line.rfind("\"", 0) == 0 ||
                line.rfind("Tag=", 0) == 0 ||
                (!line.empty() && line[0] >= '0' && line[0] <= '9' &&
                 line.find(',') != std::string::npos))
        << "not a line of the log: " << line;
  }
  {
    std::FILE *f = std::fopen(piped.path(), "w");
    ASSERT_NE(f, nullptr);
    (void)std::fwrite(to_stdout.out.data(), 1, to_stdout.out.size(), f);
    (void)std::fclose(f);
  }
  std::vector<std::string> words =
      command_words("ECHO_BENCH_COMMAND", ECHO_BENCH_PATH);
  words.insert(words.end(), {"merge", piped.path()});
  const program_run piped_merge = run_captured(words, milliseconds(30000));
  ASSERT_EQ(piped_merge.status, 0) << piped_merge.err << to_stdout.out;
  EXPECT_EQ(piped_merge.out.find("0-1 s: "), 0u) << piped_merge.out;
  ends_the_last_part(piped_merge.out, "\n2-");
  EXPECT_NE(piped_merge.out.find("\nprocesses: 2, "), std::string::npos)
      << piped_merge.out;
}

// --connect-rate is the whole's: four processes open their shares of it
// at once, four connections each at 4/s, the last 3/4 s after the first
// (each at the whole's 16/s would take 3/16 s).
TEST(Processes, TheConnectRateIsSharedBetweenThem) {
  if (!bench_starts_copies()) {
    GTEST_SKIP() << NO_COPIES;
  }
  program_run run;
  double seconds = 0;
  {
    listener port;
    child_process server({FAULTY_SERVER_PATH, "none"}, port.fd());
    seconds = seconds_of([&] {
      run = run_copies(bench_words(port, {"--processes", "4", "--connections",
                                          "16", "--connect-rate", "16",
                                          "--seconds", "0.2", "--warmup", "0"}),
                       milliseconds(60000));
    });
  }
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_GE(seconds, 0.75 + 0.2) << run.out;
}

// With nothing listening each process fails its set-up as one process
// does, said as it says it: the run's status is a set-up's, with no
// report.
TEST(Processes, NothingListeningFailsTheSetUpAsOneProcessDoes) {
  if (!bench_starts_copies()) {
    GTEST_SKIP() << NO_COPIES;
  }
  std::vector<std::string> alone, two;
  {
    listener gone;
    alone = bench_words(gone, {"--connections", "2", "--seconds", "1"});
    two = bench_words(
        gone, {"--connections", "2", "--seconds", "1", "--processes", "2"});
  }
  program_run one = run_captured(alone, milliseconds(30000));
  program_run both = run_copies(two, milliseconds(30000));
  // A Windows build ends its lines with CR LF; how long a refusal took is
  // each run's own.
  for (std::string *err : {&one.err, &both.err}) {
    err->erase(std::remove(err->begin(), err->end(), '\r'), err->end());
    *err = std::regex_replace(*err, std::regex("after [0-9.]+ s"), "after T s");
  }
  ASSERT_EQ(one.status, 2) << one.err;
  EXPECT_EQ(both.status, 2) << both.err << both.out;
  EXPECT_EQ(both.out, "");
  // The first to fail stops the other, which may have failed too.
  const std::string said = one.err.substr(std::string("echo_bench: ").size());
  std::istringstream lines(both.err);
  int count = 0;
  for (std::string line; std::getline(lines, line); count++) {
    EXPECT_TRUE(
        line == "echo_bench: process 1: " + said.substr(0, said.size() - 1) ||
        line == "echo_bench: process 2: " + said.substr(0, said.size() - 1))
        << line << "\nnot as one process says it:\n"
        << one.err;
  }
  EXPECT_GE(count, 1) << both.err;
  EXPECT_LE(count, 2) << both.err;
}

// With --align S the measured time starts on the next multiple of S of the
// wall clock at or after the warm-up's end, never on one already past.
TEST(Processes, AnAlignedStartIsTheNextMultipleAfterTheWarmup) {
  const struct {
    double earliest, align, start;
  } cases[] = {
      {1797486264.2, 5, 1797486265},
      {1797486265, 5, 1797486265},
      {1797486265.000001, 5, 1797486270},
      {10.3, 1, 11},
      {10.3, 0.25, 10.5},
      {7, 3, 9},
      {1797486264.2, 0, 1797486264.2},
  };
  for (const auto &c : cases) {
    EXPECT_DOUBLE_EQ(aligned_wall_time(c.earliest, c.align), c.start)
        << c.earliest << " by " << c.align;
  }
}

} // namespace

// A process the machine held up over its end measured longer than asked,
// and stopped late: the run knows the seconds it asked, and does not call
// the processes' logs apart, though their ends are further apart than a
// tenth of an interval. The first process is stopped for 0.6 s from 1.8 s
// after the server's first echo, over the end of its 2 s. A busy machine
// can hold the stop itself off past the end, when nothing is late: three
// tries.
TEST(Processes, OneHeldUpOverItsEndStillCoversTheSameSeconds) {
  if (bench_is_foreign()) {
    GTEST_SKIP() << "the stop reaches the native tool only";
  }
  const std::string apart = "do not cover the same seconds";
  std::string missed;
  for (int tries = 0; tries < 3; tries++) {
    const scratch_file whole, started;
    program_run run;
    {
      listener port;
      child_process server({FAULTY_SERVER_PATH, "hold", "1", started.path()},
                           port.fd());
      run = run_copies(
          first_process_stopped(
              started.path(),
              bench_words(port, {"--processes", "2", "--connections", "2",
                                 "--seconds", "2", "--interval", "1",
                                 "--warmup", "0", "--hlog", whole.path()}),
              "1.8", "0.6"),
          milliseconds(60000));
    }
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    const std::vector<process_run> processes = processes_in(whole.text());
    ASSERT_EQ(processes.size(), 2u) << whole.text();
    const double first = processes[0].seconds, second = processes[1].seconds;
    if (std::max(first, second) < 2.2) {
      missed +=
          std::to_string(first) + " s and " + std::to_string(second) + " s\n";
      continue;
    }
    EXPECT_GT(std::abs(first - second), 0.1) << whole.text();
    EXPECT_EQ((run.err + run.out).find(apart), std::string::npos)
        << run.err << run.out;
    return;
  }
  GTEST_SKIP() << "the machine held the stop off the processes' ends:\n"
               << missed;
}
