// echo_bench --processes: what its processes write. Their standard output
// is their log and nothing else, their standard error passed on as text
// with their number (what a loader or a sanitizer says there is no line of
// the log, and fails nothing); the report says how late they read, as one
// run's does, from their logs; and --align starts their measured time on
// its multiple, as it does a run's.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench_runs.h"
#include "child_process.h"

namespace {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// glibc's loader, asked for its statistics (LD_DEBUG=statistics), writes
// them to standard error as each process starts and ends: before a log's
// first line and after its closing line, in each of the processes.
TEST(ProcessesOutput, WhatTheirSystemSaysIsPassedOnWithTheirNumber) {
  if (bench_is_foreign()) {
    GTEST_SKIP() << "the loader's statistics are glibc's, not Wine's";
  }
  program_run run;
  {
    listener port;
    child_process server({FAULTY_SERVER_PATH, "none"}, port.fd());
    std::vector<std::string> words = {"env", "LD_DEBUG=statistics"};
    const std::vector<std::string> bench =
        bench_words(port, {"--processes", "2", "--connections", "2",
                           "--seconds", "0.5", "--warmup", "0"});
    words.insert(words.end(), bench.begin(), bench.end());
    run = run_captured(words, milliseconds(60000));
  }
  const std::string stats = "runtime linker statistics";
  // The tool's own loader, on its own standard error, unnamed.
  bool own = false;
  int named[2] = {0, 0};
  for (const std::string &line : lines_of(run.err)) {
    if (line.find(stats) == std::string::npos) {
      continue;
    }
    const bool first = line.rfind("echo_bench: process 1: ", 0) == 0;
    if (first || line.rfind("echo_bench: process 2: ", 0) == 0) {
      named[first ? 0 : 1]++;
      // Passed on whole: the loader's own column of its process number
      // leads what it said.
      EXPECT_TRUE(std::regex_search(line.substr(23), std::regex("^ *[0-9]+:")))
          << line;
    } else {
      own = line.rfind("echo_bench", 0) != 0 || own;
    }
  }
  if (!own) {
    GTEST_SKIP() << "this system's loader says nothing of LD_DEBUG:\n"
                 << run.err;
  }
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_GE(named[0], 1) << run.err;
  EXPECT_GE(named[1], 1) << run.err;
  EXPECT_NE(run.out.find("\npingpong 2 x 64 B: "), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\nprocesses: 2, their figures added up\n"),
            std::string::npos)
      << run.out;
}

// The line a run gives after its latencies, where its round trips ended
// and how late the tool read, the processes' as one run's: their lags
// added up, as merge of the whole's log finds them too. Stream mode has
// none.
TEST(ProcessesOutput, TheReportSaysHowLateTheyReadAsOneRunDoes) {
  if (!bench_starts_copies()) {
    GTEST_SKIP() << NO_COPIES;
  }
  const bool arrival = ARRIVAL_TIMES && !bench_is_foreign();
  const struct {
    const char *what;
    std::vector<std::string> words;
    const char *line;  // how it begins; "": none
    const char *ends;  // round_trips_end in JSON
    const char *field; // the JSON figure of its p99; "": none
  } cases[] = {
      {"where the echoes arrived",
       {"--rate", "1000"},
       arrival ? "read late: p50 " : "round trips end at the read: ",
       arrival ? "\"arrival\"" : "\"read\"",
       arrival ? "receive_lag_p99_us" : ""},
      {"at the read, as asked",
       {"--rate", "1000", "--arrival-times", "off"},
       "round trips end at the read: as asked (--arrival-times off), so the "
       "tool's own delay in reading is in them; its timed waits woke late by "
       "p99 ",
       "\"read\"",
       "woke_late_p99_us"},
      {"a stream", {"--mode", "stream"}, "", "null", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const scratch_file whole;
    program_run text, json;
    {
      listener port;
      child_process server({FAULTY_SERVER_PATH, "none"}, port.fd());
      std::vector<std::string> words = {
          "--processes", "2",   "--connections", "2",
          "--seconds",   "0.5", "--warmup",      "0"};
      words.insert(words.end(), c.words.begin(), c.words.end());
      text = run_copies(bench_words(port, words), milliseconds(60000));
      words.insert(words.end(), {"--json", "--hlog", whole.path()});
      json = run_copies(bench_words(port, words), milliseconds(60000));
    }
    ASSERT_EQ(text.status, 0) << text.err << text.out;
    ASSERT_EQ(json.status, 0) << json.err << json.out;
    int lines = 0;
    for (const std::string &line : lines_of(text.out)) {
      lines += *c.line != '\0' && line.rfind(c.line, 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(lines, *c.line != '\0' ? 1 : 0) << text.out;
    const std::string report = json.out.substr(json.out.rfind("{\"mode\""));
    EXPECT_NE(report.find(std::string("\"round_trips_end\": ") + c.ends),
              std::string::npos)
        << report;
    if (*c.field == '\0') {
      continue;
    }
    // On a schedule every process waits for its next message to be due,
    // and reads every echo: each has a lag to tell, and the whole's is
    // what merge of the whole's log reads back.
    EXPECT_GE(json_number(report, c.field), 0) << report;
    std::vector<std::string> merge =
        command_words("ECHO_BENCH_COMMAND", ECHO_BENCH_PATH);
    merge.insert(merge.end(), {"merge", "--json", whole.path()});
    const program_run merged = run_captured(merge, milliseconds(30000));
    ASSERT_EQ(merged.status, 0) << merged.err;
    const std::string again = merged.out.substr(merged.out.rfind("{\"mode\""));
    EXPECT_EQ(json_number(again, c.field), json_number(report, c.field))
        << report << "\n"
        << again;
    EXPECT_NE(again.find(std::string("\"round_trips_end\": ") + c.ends),
              std::string::npos)
        << again;
  }
}

double wall_now() {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --align 2 under --processes: the whole's measured time, and each
// process's, start on the next multiple of 2 s of the wall clock after
// the warm-up. Each process turns the time it is given into its steady
// clock's and back into its log's StartTime, written to the millisecond:
// a few milliseconds off at most, where one that ignored --align would be
// anywhere in the 2 s.
TEST(ProcessesOutput, AnAlignedStartIsOnItsMultiple) {
  if (!bench_starts_copies()) {
    GTEST_SKIP() << NO_COPIES;
  }
  const scratch_file whole;
  program_run run;
  double launched = 0;
  {
    listener port;
    child_process server({FAULTY_SERVER_PATH, "none"}, port.fd());
    launched = wall_now();
    run =
        run_copies(bench_words(port, {"--processes", "2", "--connections", "2",
                                      "--seconds", "0.3", "--warmup", "0.2",
                                      "--align", "2", "--hlog", whole.path()}),
                   milliseconds(60000));
  }
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  const std::string log = whole.text();
  const size_t at = log.find("#[StartTime: ");
  ASSERT_NE(at, std::string::npos) << log;
  const double start = std::strtod(log.c_str() + at + 13, nullptr);
  const double off = start - 2 * std::round(start / 2);
  EXPECT_LT(std::abs(off), 0.005) << std::to_string(start) << " is " << off
                                  << " s off the multiple of 2 s:\n"
                                  << log;
  EXPECT_GE(start, launched + 0.2 - 0.005)
      << std::to_string(launched) << ": the warm-up was cut short";
  EXPECT_LT(start, launched + 0.2 + 2 + 5)
      << std::to_string(launched) << ": a multiple later than the next";
}

} // namespace
