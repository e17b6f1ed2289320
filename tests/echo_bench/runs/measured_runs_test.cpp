// What only a real run shows of the figures echo_bench prints: the echoes
// that arrived in the measured time while the tool was stopped count
// there, however late it reads them; a tool stopped through its whole
// measured time says so in its verdict; and a run cut short by a server
// that closed the connection says over what time its figures are, in one
// process, in several and in a merge of its log. The fixture's knee
// server at a rate of 0 holds every block MS milliseconds, all at once:
// a server whose echoes come when the test says.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_runs.h"
#include "child_process.h"

namespace {

// The words that run words and, once the file started is not empty (a
// --hlog file, written from the end of the measured time's first
// interval), stop the tool for each stop's held seconds after its after
// seconds: the native build only, as a signal does not reach one under
// Wine.
struct stop {
  const char *after, *held;
};
std::vector<std::string> stopped(const std::string &started,
                                 const std::vector<std::string> &words,
                                 const std::vector<stop> &stops) {
  std::string script = "\"$@\" & tool=$!; i=0; "
                       "until [ -s \"$0\" ] || [ $i -ge 1000 ]; do sleep "
                       "0.01; i=$((i+1)); done; ";
  for (const stop &s : stops) {
    script += std::string("sleep ") + s.after + "; kill -STOP $tool; sleep " +
              s.held + "; kill -CONT $tool; ";
  }
  std::vector<std::string> all = {"sh", "-c", script + "wait $tool", started};
  all.insert(all.end(), words.begin(), words.end());
  return all;
}

// 300 connections send at the start of the warm-up; the server echoes
// every message 1.5 s later, in the measured time (0.5 to 1.9 s), and the
// next ones after it. The tool is stopped from its first interval's end
// (0.6 s) for 2.5 s: when it goes on, every echo is waiting, more than one
// wait's batch (256), and it marks the end of the measured time before it
// reads them (its wait's time is up) or after the first batch. Each of the
// 300 counts there, where it arrived; before, none did, and the run failed
// with nothing measured. It says it was held up.
TEST(LastEchoes, EchoesThatArrivedWhileTheToolWasStoppedCountWhereTheyCame) {
  if (bench_is_foreign() || !ARRIVAL_TIMES) {
    GTEST_SKIP() << "the stop reaches the native tool only, and an echo "
                    "counts where it arrived only where the system tells";
  }
  const scratch_file log;
  listener port;
  child_process server({FAULTY_SERVER_PATH, "knee", "0", "1500"}, port.fd());
  const program_run run = run_captured(
      stopped(log.path(),
              bench_words(port, {"--connections", "300", "--warmup", "0.5",
                                 "--seconds", "1.4", "--interval", "0.1",
                                 "--hlog", log.path(), "--json"}),
              {{"0", "2.5"}}),
      milliseconds(60000));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string report = run.out.substr(run.out.rfind("{\"mode\""));
  EXPECT_EQ(json_number(report, "messages"), 300) << report;
  // Held up from where its last wait was to end, at most 0.1 s before the
  // stop: through most of a measured time that ran to where it went on.
  const double seconds = json_number(report, "seconds");
  EXPECT_GT(seconds, 2) << report;
  EXPECT_GT(json_number(report, "held_up_s"), seconds - 0.5) << report;
  EXPECT_NE(report.find("\"tool_limited\": true"), std::string::npos) << report;
}

// Every echo comes 3 s after its message, after the measured time (0.5 to
// 1 s) even with the stop (0.6 s to 2.1 s): nothing was measured, the
// verdict's, and the tool says it was held up through it, but not by a
// second stop (2.3 s to 2.8 s) while it waits for the echoes after it.
TEST(LastEchoes, AToolStoppedThroughItsMeasuredTimeSaysSo) {
  if (bench_is_foreign()) {
    GTEST_SKIP() << "the stop reaches the native tool only";
  }
  const scratch_file log;
  listener port;
  child_process server({FAULTY_SERVER_PATH, "knee", "0", "3000"}, port.fd());
  const program_run run = run_captured(
      stopped(log.path(),
              bench_words(port,
                          {"--connections", "4", "--warmup", "0.5", "--seconds",
                           "0.5", "--interval", "0.1", "--hlog", log.path()}),
              {{"0", "1.5"}, {"0.2", "0.5"}}),
      milliseconds(60000));
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const std::string says =
      "echo_bench: to 127.0.0.1:" + port.port() +
      ": no message completed in the measured time: echo_bench itself was "
      "held up for ";
  const size_t at = run.err.find(says);
  ASSERT_NE(at, std::string::npos) << run.err;
  char *end = nullptr;
  const double held = std::strtod(run.err.c_str() + at + says.size(), &end);
  const double measured = std::strtod(end + std::strlen(" s of its "), nullptr);
  EXPECT_GT(held, 1) << run.err;
  EXPECT_LE(held, measured) << run.err;
  EXPECT_NE(run.err.find("(its process stopped, or its processor taken), "
                         "which says nothing of the server\n",
                         at),
            std::string::npos)
      << run.err;
}

// The faulty server closes the first connection half-way through its
// second message (at its byte 100), 10 ms into the measured time at 100 a
// second: one message back. No rate, no "kept", and the time the figures
// cover, in the report, its interval line, a run of two processes and a
// merge of the run's log (which does not say the time asked).
TEST(CutShort, ARunCutShortByTheServerSaysOverWhatTimeItsFiguresAre) {
  const scratch_file log;
  const struct {
    const char *name;
    std::vector<std::string> words;
    bool merge; // the report of echo_bench merge of the run's log
    std::vector<std::string> said;
  } cases[] = {
      {"one process",
       {"--interval", "1"},
       false,
       {" s of the 2 s asked: cut short by connection 1 to 127.0.0.1:PORT: "
        "the server ",
        "; 1 message back, too few for a rate (10 make one)\n",
        "\nasked 100 messages/s: not judged, the run was cut short (see "
        "'over')\n",
        " s: - messages/s, - MB/s, p50 "}},
      {"two processes",
       {"--processes", "2", "--connections", "2"},
       false,
       {" s of the 2 s asked: cut short by connection 1 to 127.0.0.1:PORT: "
        "the server ",
        // Of the process that failed: the other, stopped, is left out.
        " messages/s: not judged, the run was cut short (see 'over')\n"}},
      {"a merge of its log",
       {},
       true,
       {"- messages/s, - MB/s, errors 1\nover ",
        " s: 1 message back, too few for a rate (10 make one)\n",
        "\nasked 100 messages/s: not judged, too few messages for a rate "
        "(see 'over')\n"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.words.size() > 1 && c.words[0] == "--processes" &&
        !bench_starts_copies()) {
      std::printf("--processes not run: %s\n", NO_COPIES);
      continue;
    }
    listener port;
    child_process faulty({FAULTY_SERVER_PATH, "close"}, port.fd());
    std::vector<std::string> more = {"--rate", "100", "--warmup", "0"};
    more.insert(more.end(), c.words.begin(), c.words.end());
    if (c.merge) {
      more.push_back("--hlog");
      more.push_back(log.path());
    }
    program_run run = run_copies(bench_words(port, more), milliseconds(30000));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    if (c.merge) {
      std::vector<std::string> merge =
          command_words("ECHO_BENCH_COMMAND", ECHO_BENCH_PATH);
      merge.insert(merge.end(), {"merge", log.path()});
      run = run_captured(merge, milliseconds(30000));
      EXPECT_EQ(run.status, 1) << run.out << run.err;
    }
    for (std::string line : c.said) {
      const size_t port_at = line.find("PORT");
      if (port_at != std::string::npos) {
        line.replace(port_at, 4, port.port());
      }
      EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
    }
    EXPECT_NE(run.out.find(" - messages/s, - MB/s, errors "), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("kept"), std::string::npos) << run.out;
  }
}

} // namespace
