// echo_bench against servers that get the echo wrong: its exit status is
// its verdict, so every fault must turn it to 1, with a line that says what
// went wrong, and a correct server must leave it at 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_runs.h"
#include "child_process.h"

namespace {

struct fault_case {
  const char *fault;
  const char *mode;
  // Parts of the error line, any one of which is right.
  std::vector<const char *> says;
  // Words of the run's own, after the table's.
  std::vector<std::string> more = {};
};

const char CHANGED[] =
    "a byte came back changed, out of order or on the wrong connection";
const char EXTRA[] = "more bytes came back than were sent";
// A server that took the bytes and holds their echo, where the system can
// tell that it took them.
#ifdef BENCH_HAVE_TCP_INFO
#define HELD "the server holds the echo"
#else
#define HELD "the echo stalled"
#endif
const char STALLED[] = "connection 1: no byte came back for 0.5 s: " HELD;
// Bytes taken and nothing ever back: a server that holds them all, or a
// proxy in front of it that has not accepted the connection.
#ifdef BENCH_HAVE_TCP_INFO
#define NEVER_HEARD                                                            \
  "acknowledged by the server's system, nothing came back: the server or a "   \
  "proxy in front of it holds the bytes (a proxy still trying to reach its "   \
  "server, or one at its connection limit that has not accepted the "          \
  "connection; a --timeout longer than the proxy's own connect retries tells " \
  "which: the first then closes the connection)"
#else
#define NEVER_HEARD "the echo stalled"
#endif

void PrintTo(const fault_case &c, std::ostream *out) {
  *out << c.fault << " in " << c.mode;
  for (const std::string &word : c.more) {
    *out << " " << word;
  }
}

const char *const LATENCY_KEYS[] = {"p50_us",  "p90_us",   "p99_us",
                                    "p999_us", "p9999_us", "max_us"};

class FaultyServer : public testing::TestWithParam<fault_case> {};

TEST_P(FaultyServer, FailsTheRunAndSaysWhatWentWrong) {
  const fault_case &c = GetParam();
  listener server;
  ASSERT_FALSE(server.port() == "0");
  child_process faulty({FAULTY_SERVER_PATH, c.fault}, server.fd());
  // A stall is told at the time-out, short so that the run ends soon; any
  // other fault by the bytes themselves, which a busy machine holding the
  // server up for longer must not turn into a stall.
  const bool told_by_time_out =
      std::any_of(c.says.begin(), c.says.end(), [](const char *part) {
        return std::strstr(part, "no byte came back") != nullptr;
      });
  std::vector<std::string> words = {
      "--mode",   c.mode, "--connections", "2",
      "--size",   "1000", "--seconds",     "1",
      "--warmup", "0",    "--timeout",     told_by_time_out ? "0.5" : "10",
      "--json"};
  words.insert(words.end(), c.more.begin(), c.more.end());
  const program_run run =
      run_captured(bench_words(server, words), milliseconds(20000));
  if (c.says.empty()) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json_errors(run.out), 0) << run.out;
    EXPECT_NE(run.out.find("\"failure\": null"), std::string::npos);
    EXPECT_EQ(run.err, "");
    // Connect mode: a connection a message; no such figure elsewhere.
    const double messages = json_number(run.out, "messages_per_s");
    const double connections = json_number(run.out, "connections_per_s");
    if (std::string(c.mode) == "connect") {
      EXPECT_GT(connections, 0) << run.out;
      EXPECT_EQ(connections, messages) << run.out;
    } else {
      EXPECT_EQ(connections, -2) << "null: " << run.out;
    }
    // A stream times no message.
    for (const char *key : LATENCY_KEYS) {
      if (std::string(c.mode) == "stream") {
        EXPECT_EQ(json_number(run.out, key), -2) << key << " null";
      } else {
        EXPECT_GT(json_number(run.out, key), 0) << key;
      }
    }
    return;
  }
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_GE(json_errors(run.out), 1) << run.out;
  bool said = false;
  for (const char *part : c.says) {
    std::string expected = at_address(part, server);
    // Another build's system may not tell who holds a stalled echo (Wine
    // has no SIO_TCP_INFO): the stall is all it can say.
    if (bench_is_foreign()) {
      expected = expected.substr(0, std::min(expected.find(": " HELD),
                                             expected.find(": " NEVER_HEARD)));
    }
    said = said || run.err.find(expected) != std::string::npos;
  }
  EXPECT_TRUE(said) << "it said: " << run.err;
}

std::vector<fault_case> every_fault() {
  const std::vector<fault_case> faults = {
      {"none", "", {}},
      {"flip", "", {CHANGED}},
      {"swap", "", {CHANGED}},
      {"misroute", "", {CHANGED, EXTRA}},
      {"drop", "", {CHANGED}},
      {"add", "", {CHANGED, EXTRA}},
      {"close", "", {"the server closed a connection", "the server reset"}},
      {"stall", "", {STALLED}},
  };
  std::vector<fault_case> cases;
  for (const char *mode : {"pingpong", "stream"}) {
    for (fault_case c : faults) {
      c.mode = mode;
      cases.push_back(c);
    }
  }
  // A connection a message: the faults that strike one connection, a
  // server that accepts and never answers, one that answers a new
  // connection with the bytes of the one before (which only a stream of
  // its own for each connection can tell), and one that stops listening
  // in the middle of a run (reported at once, with its reason). With
  // --rate a connection that is done waits, closed, for its next message:
  // the wait must have forgotten it.
  const std::vector<fault_case> connecting = {
      {"none", "connect", {}},
      {"none", "connect", {}, {"--rate", "400"}},
      {"flip", "connect", {CHANGED}},
      {"drop", "connect", {CHANGED}},
      {"close",
       "connect",
       {"the server closed a connection", "the server reset"}},
      {"stall", "connect", {"no byte came back for 0.5 s: " HELD}},
      {"silent", "connect", {"no byte came back for 0.5 s: " NEVER_HEARD}},
      {"replay", "connect", {CHANGED}, {"--connections", "1"}},
      {"refuse",
       "connect",
       {"cannot connect: refused after"},
       // One connection: none waits in the queue when it stops.
       {"--connections", "1", "--timeout", "10"}},
  };
  cases.insert(cases.end(), connecting.begin(), connecting.end());
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EachFaultInEachMode, FaultyServer,
                         testing::ValuesIn(every_fault()),
                         [](const testing::TestParamInfo<fault_case> &info) {
                           std::string name = std::string(info.param.fault) +
                                              "_" + info.param.mode;
                           if (!info.param.more.empty()) {
                             name += "_" + info.param.more[0].substr(2);
                           }
                           return name;
                         });

// The lines of a run's output, whatever their ends (Windows': "\r\n").
std::string without_returns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// A run in which nothing came back waits, up to the time-out, for the
// cause, and says it: a connection closed, or bytes taken and held. Bytes
// that all came back, too late for the measured time, are a failure of
// each address, counted against it.
TEST(EchoBench, ARunWithNothingEchoedWaitsForTheCauseAndSaysIt) {
  const struct {
    std::vector<std::string> server;
    const char *mode;
    std::vector<std::string> words;
    const char *says;
    double at_least_s; // how long it waited for the cause
  } cases[] = {
      {{"silent"},
       "pingpong",
       {"--timeout", "1"},
       "connection 1: no byte came back for 1 s: " NEVER_HEARD,
       1},
      {{"silent"},
       "stream",
       {"--timeout", "1"},
       "connection 1: no byte came back for 1 s: " NEVER_HEARD,
       1},
      {{"swallow"},
       "pingpong",
       {},
       "connection 1: the server closed a connection before any byte came "
       "back (a proxy that cannot reach a server, or is at its connection "
       "limit, does so)",
       0},
      // Every byte back, after the measured time.
      {{"hold", "700"},
       "pingpong",
       {"--seconds", "0.2"},
       "to 127.0.0.1:PORT: no message completed in the measured time",
       0.7},
      {{"hold", "700"},
       "stream",
       {"--seconds", "0.2"},
       "to 127.0.0.1:PORT: no byte came back in the measured time",
       0.7},
  };
  for (const auto &c : cases) {
    for (const bool json : {false, true}) {
      SCOPED_TRACE(c.server[0] + " " + c.mode + (json ? " json" : " text"));
      listener server;
      std::vector<std::string> fixture = {FAULTY_SERVER_PATH};
      fixture.insert(fixture.end(), c.server.begin(), c.server.end());
      child_process faulty(fixture, server.fd());
      std::vector<std::string> more = {"--mode", c.mode,     "--seconds",
                                       "0.5",    "--warmup", "0"};
      more.insert(more.end(), c.words.begin(), c.words.end());
      if (json) {
        more.push_back("--json");
      }
      const auto start = std::chrono::steady_clock::now();
      program_run run =
          run_captured(bench_words(server, more), milliseconds(20000));
      run.out = without_returns(run.out);
      run.err = without_returns(run.err);
      const double took = std::chrono::duration<double>(
                              std::chrono::steady_clock::now() - start)
                              .count();
      std::string says = c.says;
      if (says.find("PORT") != std::string::npos) {
        says.replace(says.find("PORT"), 4, server.port());
      } else {
        says = at_address(says, server);
      }
      // Another build's system may not tell who holds the bytes (Wine has
      // no SIO_TCP_INFO): the stall is all it can say.
      const size_t cut = says.find(": " NEVER_HEARD);
      const bool whole = !bench_is_foreign() || cut == std::string::npos;
      says = says.substr(0, whole ? std::string::npos : cut);
      // A tool held up through its measured time on a busy machine says so
      // after the verdict, which stands.
      const bool held = run.err.find(says + ": echo_bench itself was held "
                                            "up for ") != std::string::npos;
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_NE(
          run.err.find("echo_bench: " + says + (whole && !held ? "\n" : "")),
          std::string::npos)
          << run.err;
      EXPECT_GE(took, c.at_least_s) << "it did not wait for the cause";
      if (json) {
        EXPECT_EQ(json_errors(run.out), 1) << run.out;
        EXPECT_NE(run.out.find("\"failure\": \"" + says +
                               (whole && !held ? "\"" : "")),
                  std::string::npos)
            << run.out;
        // The address's errors are the run's; a rate of no message null.
        EXPECT_NE(run.out.find("\"bytes\": 0, \"errors\": 1}]"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(json_number(run.out, "messages_per_s"), -2) << run.out;
      } else {
        EXPECT_NE(run.out.find(" - messages/s, - MB/s, errors 1\n"),
                  std::string::npos)
            << run.out;
      }
    }
  }
}

// A run that fails in its warm-up says so, and claims no rate; one that
// fails in its measured time, with no warm-up at all, says what the
// server did, and does not blame the tool for a schedule that had no
// echo to keep.
TEST(EchoBench, AFailureInTheWarmUpSaysSoAndClaimsNoRate) {
  const struct {
    const char *fault;
    std::vector<std::string> words;
    const char *says;     // on standard error
    const char *rate;     // the rate line
    const char *got_back; // the first line
  } cases[] = {
      {"close",
       {"--rate", "100", "--warmup", "2"},
       "connection 1: the server ",
       "\nasked 100 messages/s: nothing was measured, the run failed in its "
       "warm-up\n",
       "pingpong 1 x 1000 B: - messages/s, - MB/s, errors 1\n"},
      {"silent",
       {"--rate", "10", "--warmup", "0", "--timeout", "1"},
       "connection 1: no byte came back for 1 s",
       "\nasked 10 messages/s: nothing was measured, the server echoed no "
       "message\n",
       " - messages/s, - MB/s, errors 1\n"},
      // Processes' figures come through their logs, the failure's place
      // with them.
      {"close",
       {"--rate", "100", "--warmup", "2", "--processes", "2", "--connections",
        "2"},
       "connection 1: the server ",
       " messages/s: nothing was measured, the run failed in its warm-up\n",
       " - messages/s, - MB/s, errors 1\n"},
  };
  for (const auto &c : cases) {
    if (std::find(c.words.begin(), c.words.end(), "--processes") !=
            c.words.end() &&
        !bench_starts_copies()) {
      std::printf("--processes not run: %s\n", NO_COPIES);
      continue;
    }
    for (const bool json : {false, true}) {
      SCOPED_TRACE(std::string(c.fault) + (json ? " json" : " text"));
      listener server;
      child_process faulty({FAULTY_SERVER_PATH, c.fault}, server.fd());
      std::vector<std::string> more = {"--size", "1000"};
      more.insert(more.end(), c.words.begin(), c.words.end());
      if (json) {
        more.push_back("--json");
      }
      program_run run =
          run_copies(bench_words(server, more), milliseconds(20000));
      run.out = without_returns(run.out);
      run.err = without_returns(run.err);
      const bool warming =
          std::string(c.rate).find("warm-up") != std::string::npos;
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_NE(run.err.find(at_address(c.says, server)), std::string::npos)
          << run.err;
      EXPECT_EQ(run.err.find(" (in the warm-up: nothing was measured)\n") !=
                    std::string::npos,
                warming)
          << run.err;
      if (json) {
        EXPECT_EQ(run.out.find(" (in the warm-up: nothing was measured)\"") !=
                      std::string::npos,
                  warming)
            << run.out;
        for (const char *key : {"messages_per_s", "p50_us"}) {
          EXPECT_EQ(json_number(run.out, key), -2) << key << ": " << run.out;
        }
        if (warming) {
          EXPECT_EQ(json_number(run.out, "mb_per_s"), -2) << run.out;
        }
        EXPECT_NE(run.out.find("\"tool_limited\": false"), std::string::npos)
            << run.out;
      } else {
        for (const char *line : {c.got_back, c.rate}) {
          EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
        }
        EXPECT_EQ(run.out.find("fell behind"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("partly echo_bench's own"), std::string::npos)
            << run.out;
      }
    }
  }
}

// A run that cannot start ends with status 2 (not 1, which says the
// server was wrong), with one line that says why, before any load.
TEST(EchoBench, ASetUpThatFailsEndsWithStatus2) {
  const struct {
    std::vector<std::string> words;
    const char *says;
  } cases[] = {
      {{"--size", "-5"},
       "echo_bench: --size: '-5' is not a whole number from 1 to 16777216"},
      {{"--host", "no-such-host.invalid"},
       "echo_bench: no-such-host.invalid: "},
      {{"--host", "127.0.0.1,"},
       "echo_bench: '127.0.0.1,': an empty host in the list"},
      {{"--port", "CLOSED"},
       "echo_bench: connection 1 to 127.0.0.1:CLOSED: cannot connect: refused "
       "after "},
      {{"--mode", "connect", "--port", "CLOSED"},
       "echo_bench: connection 1 to 127.0.0.1:CLOSED: cannot connect: refused "
       "after "},
  };
  for (const auto &c : cases) {
    listener server;
    std::vector<std::string> more = {"--seconds", "0.1"};
    std::string closed_port;
    for (const std::string &word : c.words) {
      if (word == "CLOSED") {
        // A port that was listening a moment ago and is free now.
        const listener gone;
        closed_port = gone.port();
      }
      more.push_back(word == "CLOSED" ? closed_port : word);
    }
    const program_run run =
        run_captured(bench_words(server, more), milliseconds(20000));
    std::string says = c.says;
    if (says.find("CLOSED") != std::string::npos) {
      says.replace(says.find("CLOSED"), 6, closed_port);
    }
    EXPECT_EQ(run.status, 2) << says << ": " << run.err;
    EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
    // A system's text keeps no carriage return of its own: on a console
    // the rest of the line would overwrite its start. (Windows ends each
    // line with one before the line feed.)
    for (size_t at = run.err.find('\r'); at != std::string::npos;
         at = run.err.find('\r', at + 1)) {
      EXPECT_EQ(run.err.compare(at, 2, "\r\n"), 0) << run.err;
    }
    EXPECT_EQ(run.out, "") << "no report for a run that did not start";
    EXPECT_FALSE(server.has_waiting_connection());
  }
}

// A server whose listen queue is full and never served: a connection not
// yet made fails the run after the time-out, not after the system's own
// retries (minutes); one made on this side only, whose bytes the server's
// system never took, is told apart from an echo the server holds.
TEST(EchoBench, AServerThatNeverAcceptsIsNamedAfterTheTimeOut) {
  const struct {
    int backlog;
    bool on_first_bytes; // the queue takes a connection when they come
    std::vector<std::string> words;
    const char *says;
  } cases[] = {
      // The set-up's trial connection fills a queue of one; the system
      // drops each attempt after it.
      {0,
       false,
       {"--mode", "connect"},
       "connection 1: cannot connect: no answer within 0.5 s (the SYN was "
       "not answered"},
      // Its own time-out, whatever the echo's.
      {0,
       false,
       {"--mode", "connect", "--timeout", "60", "--connect-timeout", "0.5"},
       "connection 1: cannot connect: no answer within 0.5 s (the SYN was "
       "not answered"},
      // Four handshakes done before any byte goes out; the bytes of the
      // last two to connect fill a queue of two, those of the first two
      // are dropped, however often they are sent again.
      {1,
       true,
       {"--connections", "4", "--size", "1000"},
#ifdef BENCH_HAVE_TCP_INFO
       "connection 1: no byte came back for 0.5 s: the connection was likely "
       "never accepted: the server's listen queue is full"
#else
       "connection 1: no byte came back for 0.5 s: the echo stalled"
#endif
      },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.says);
    listener server;
    const int seconds = 60;
    ASSERT_TRUE(!c.on_first_bytes ||
                setsockopt(server.fd(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
                           sizeof seconds) == 0);
    // Called again, listen sets a new limit to the queue.
    ASSERT_EQ(listen(server.fd(), c.backlog), 0);
    std::vector<std::string> more = {"--seconds", "1",         "--warmup",
                                     "0",         "--timeout", "0.5"};
    more.insert(more.end(), c.words.begin(), c.words.end());
    const program_run run =
        run_captured(bench_words(server, more), milliseconds(20000));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(at_address(c.says, server)), std::string::npos)
        << run.err;
  }
}

// --interval: the last interval is printed however short (the measured
// time need not be a whole number of them), and so is the one a run fails
// in, once, cut short where it failed, with its error, before the report;
// a run that fails in its warm-up has no interval to print. Every line has
// every figure that bench/plot --intervals reads.
TEST(EchoBench, IntervalLinesEndWithTheLastOrTheFailingOne) {
  const std::vector<std::string> stalling = {
      "--connections", "2", "--size", "1000", "--timeout", "1"};
  const struct {
    const char *fault;
    std::vector<std::string> words;
    int status;
    size_t intervals;
    double last_from, last_to_at_least, last_to_before;
  } cases[] = {
      {"none", {"--seconds", "1.2", "--warmup", "0"}, 0, 3, 1.0, 1.2, 1.21},
      // The stall is found a time-out after the last echo, within a tenth
      // of a second of it: in the third interval (1 to 1.5 s).
      {"stall", {"--seconds", "3", "--warmup", "0"}, 1, 3, 1.0, 1.0, 1.5},
      // Nothing came back: the run fails at the time-out, naming why.
      {"silent",
       {"--seconds", "1", "--warmup", "0", "--timeout", "0.7"},
       1,
       2,
       0.5,
       0.7,
       0.85},
      {"stall", {"--seconds", "3", "--warmup", "2"}, 1, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    for (const bool json : {true, false}) {
      SCOPED_TRACE(std::string(c.fault) + " " + c.words[1] + " s, warm-up " +
                   c.words[3] + (json ? " json" : " text"));
      listener server;
      child_process faulty({FAULTY_SERVER_PATH, c.fault}, server.fd());
      std::vector<std::string> more = c.words;
      if (std::string(c.fault) == "stall") {
        more.insert(more.end(), stalling.begin(), stalling.end());
      }
      more.insert(more.end(), {"--interval", "0.5"});
      if (json) {
        more.push_back("--json");
      }
      const program_run run =
          run_captured(bench_words(server, more), milliseconds(30000));
      EXPECT_EQ(run.status, c.status) << run.out << run.err;
      std::istringstream lines(run.out);
      std::string line;
      std::vector<std::string> intervals;
      double from = -1, to = -1;
      long errors = -1, earlier_errors = 0;
      size_t summary = std::string::npos;
      while (std::getline(lines, line)) {
        const bool parsed =
            json ? std::sscanf(line.c_str(), "{\"interval\": [%lf, %lf]", &from,
                               &to) == 2
                 : std::sscanf(line.c_str(), "%lf-%lf s: ", &from, &to) == 2;
        if (!parsed) {
          if (summary == std::string::npos) {
            summary = intervals.size();
          }
          continue;
        }
        earlier_errors += errors > 0 ? errors : 0;
        intervals.push_back(line);
        if (json) {
          for (const char *key : {"messages_per_s", "mb_per_s", "p50_us",
                                  "p99_us", "max_us", "errors"}) {
            EXPECT_NE(json_number(line, key), -1) << key << ": " << line;
          }
          errors = json_errors(line);
        } else {
          const size_t at = line.find(", errors ");
          errors =
              at == std::string::npos ? -1 : std::atol(line.c_str() + at + 9);
        }
      }
      EXPECT_EQ(summary, intervals.size())
          << "the report comes last: " << run.out;
      ASSERT_EQ(intervals.size(), c.intervals) << run.out;
      if (c.intervals == 0) {
        continue;
      }
      EXPECT_NEAR(from, c.last_from, 1e-3) << intervals.back();
      EXPECT_GE(to, c.last_to_at_least - 1e-3) << intervals.back();
      EXPECT_LT(to, c.last_to_before) << intervals.back();
      if (json) {
        // Cut where the measured time ended, and no later.
        EXPECT_LE(to, json_number(run.out.substr(run.out.rfind("{\"mode")),
                                  "seconds") +
                          1e-3)
            << run.out;
      }
      EXPECT_EQ(errors, c.status == 0 ? 0 : 1) << intervals.back();
      EXPECT_EQ(earlier_errors, 0) << run.out;
    }
  }
}

// The end of the measured time ends the sending, not the checking: every
// connection's echo must be back, however short the run, and a run must
// have measured something.
TEST(EchoBench, AShortRunStillChecksEveryByte) {
  const struct {
    std::vector<std::string> fault;
    std::vector<std::string> words;
    const char *says;
  } cases[] = {
      // One connection held up, the other complete: the wait at the end
      // must not stop at the first connection that is complete.
      {{"stall"},
       {"--connections", "2", "--size", "1000", "--seconds", "0.3", "--timeout",
        "1"},
       "connection 1: no byte came back for 1 s"},
      // Bytes came back, but not one whole message in the measured time:
      // a server that echoes a 4096-byte block a millisecond takes over a
      // second for 4 MiB, however fast the machine (a plain echo of 16 MiB
      // once came back whole in 19 ms).
      {{"hold", "1"},
       {"--size", "4194304", "--seconds", "0.5"},
       "no message completed in the measured time"},
  };
  for (const auto &c : cases) {
    listener server;
    std::vector<std::string> server_words = {FAULTY_SERVER_PATH};
    server_words.insert(server_words.end(), c.fault.begin(), c.fault.end());
    child_process faulty(server_words, server.fd());
    std::vector<std::string> more = c.words;
    more.insert(more.end(), {"--warmup", "0"});
    const program_run run =
        run_captured(bench_words(server, more), milliseconds(30000));
    EXPECT_EQ(run.status, 1) << c.says << ": " << run.out << run.err;
    EXPECT_NE(run.err.find(at_address(c.says, server)), std::string::npos)
        << run.err;
  }
}

// A message larger than the socket buffers leaves in many sends, each when
// the connection can take more: a wait that never says so would leave the
// message half sent, which must not pass for a run with nothing to do.
TEST(EchoBench, AMessageLargerThanTheSocketBuffersGoesOutWhole) {
  listener server;
  child_process echo({FAULTY_SERVER_PATH, "none"}, server.fd());
  // A half-sent message ends at the time-out: long enough that a busy
  // machine holding the server up does not end a whole one there.
  const program_run run = run_captured(
      bench_words(server, {"--size", "4194304", "--seconds", "1", "--warmup",
                           "0", "--timeout", "10", "--json"}),
      milliseconds(30000));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_GT(json_number(run.out, "messages_per_s"), 0) << run.out;
  EXPECT_GT(json_number(run.out, "max_us"), 0) << run.out;
}

// A server that stops for 200 ms once a second: a closed loop sends the
// next message only when the last is back, so each stop costs it one slow
// sample and its p99 looks fine; on a fixed schedule every message due
// during a stop waits, and the p99 shows it.
TEST(EchoBench, AFixedRateShowsTheStallsAClosedLoopHides) {
  double p99[2] = {0, 0};
  for (const bool open_loop : {false, true}) {
    listener server;
    child_process pausing({FAULTY_SERVER_PATH, "pause"}, server.fd());
    std::vector<std::string> more = {"--connections", "2", "--seconds", "3",
                                     "--warmup",      "0", "--json"};
    if (open_loop) {
      more.insert(more.end(), {"--rate", "2000"});
    }
    const program_run run =
        run_captured(bench_words(server, more), milliseconds(30000));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    p99[open_loop] = json_number(run.out, "p99_us");
    EXPECT_GT(json_number(run.out, "max_us"), 150000) << run.out;
  }
  EXPECT_LT(p99[false], 100000) << "closed loop";
  EXPECT_GT(p99[true], 100000) << "open loop";
}

// --interval: one line an interval of the measured time, each with what
// happened in it alone: the server's stops show in the intervals they fell
// in, and only there. The pausing server stops for 300 ms in the middle of
// the first half of each second of the run, as its first byte came: 0.1 s
// to spare on either side. A busy machine can hold a message up almost as
// long, anywhere: the server's log shows where (no byte came).
TEST(EchoBench, IntervalReportsShowAStallWhereItFell) {
  for (const bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "text");
    listener server;
    const scratch_file log;
    child_process pausing({FAULTY_SERVER_PATH, "pause", "300", log.path()},
                          server.fd());
    std::vector<std::string> more = {"--seconds", "3",          "--warmup",
                                     "0",         "--interval", "0.5"};
    if (json) {
      more.push_back("--json");
    }
    const program_run run =
        run_captured(bench_words(server, more), milliseconds(30000));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::istringstream lines(run.out);
    std::string line;
    int intervals = 0;
    double last_to = 0;
    std::vector<double> most_of;
    while (std::getline(lines, line)) {
      double from = -1, to = -1, most = -1;
      if (json && std::sscanf(line.c_str(), "{\"interval\": [%lf, %lf]", &from,
                              &to) == 2) {
        most = json_number(line, "max_us");
      } else if (!json &&
                 std::sscanf(line.c_str(), "%lf-%lf s: ", &from, &to) == 2) {
        const size_t at = line.find("max ");
        most = at == std::string::npos ? -1 : std::atof(line.c_str() + at + 4);
      } else {
        continue;
      }
      intervals++;
      EXPECT_NEAR(from, last_to, 1e-3) << "intervals follow one another";
      EXPECT_NEAR(to - from, 0.5, 1e-3) << line;
      last_to = to;
      most_of.push_back(most);
    }
    ASSERT_EQ(intervals, 6) << run.out;
    // The longest wait the machine itself made in each interval, from the
    // server's log (with the 50 ms it logs no wait under); and whether it
    // held the tool up over a stop's first 50 ms, so that no byte came
    // then and the stop held none as long as 250 ms.
    std::vector<double> machine_us(most_of.size(), 50000);
    std::vector<bool> stop_missed(most_of.size(), false);
    std::istringstream waits(log.text());
    for (long long from_us = 0, to_us = 0; waits >> from_us >> to_us;) {
      for (size_t i = 0; i < machine_us.size(); i++) {
        const double start = 5e5 * (double)i, end = start + 5e5;
        if ((double)to_us > start - 5e4 && (double)from_us < end + 5e4) {
          machine_us[i] =
              std::max(machine_us[i], (double)(to_us - from_us) + 50000);
        }
        const double stop = start + 1e5;
        stop_missed[i] = stop_missed[i] || ((double)from_us <= stop &&
                                            (double)to_us >= stop + 5e4);
      }
    }
    // The message a stop held up waited out most of its 300 ms, in the
    // interval the stop fell in; the others saw none of it (well under what
    // the stop held the message up, unless the machine itself held one up
    // as long there).
    for (size_t i = 0; i < most_of.size(); i += 2) {
      EXPECT_TRUE(most_of[i] > 250000 || stop_missed[i])
          << "interval " << i << ":\n"
          << run.out << "the server heard nothing for:\n"
          << log.text();
      EXPECT_GE(most_of[i + 1], 0) << "interval " << i + 1 << ":\n" << run.out;
      EXPECT_LT(most_of[i + 1], std::max(most_of[i] * 2 / 3, machine_us[i + 1]))
          << "interval " << i + 1 << ":\n"
          << run.out << "the server heard nothing for:\n"
          << log.text();
    }
    // The summary comes last, over the whole run.
    const size_t summary =
        run.out.find(json ? "{\"mode\"" : "pingpong 1 x 64 B: ");
    ASSERT_NE(summary, std::string::npos) << run.out;
    EXPECT_GT(summary, run.out.rfind(json ? "{\"interval\"" : " s: "))
        << run.out;
  }
}

// --histogram writes the whole distribution in HdrHistogram's text.
TEST(EchoBench, WritesTheHistogramFile) {
  listener server;
  child_process echo({FAULTY_SERVER_PATH, "none"}, server.fd());
  const scratch_file histogram;
  const program_run run = run_captured(
      bench_words(server, {"--seconds", "0.3", "--warmup", "0", "--json",
                           "--histogram", histogram.path()}),
      milliseconds(20000));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string written = histogram.text();
  EXPECT_EQ(written.find("       Value     Percentile TotalCount"), 0u)
      << written;
  const double messages =
      json_number(run.out, "messages_per_s") * json_number(run.out, "seconds");
  const size_t summary = written.find("#[Max     = ");
  ASSERT_NE(summary, std::string::npos) << written;
  // The 100 % line holds every message measured.
  const size_t last = written.rfind(" 1.000000000000 ", summary);
  ASSERT_NE(last, std::string::npos) << written;
  const double count = std::strtod(written.c_str() + last + 16, nullptr);
  // Both from rounded report figures: within half a per cent.
  EXPECT_NEAR(count, messages, messages * 0.005 + 2);
  EXPECT_GT(count, 10);
}

TEST(EchoBench, AProcessWhoseTimeCannotBeReadIsRefusedBeforeConnecting) {
  // A process number that was in use a moment ago and is free now.
  const pid_t gone = fork();
  if (gone == 0) {
    _exit(0);
  }
  waitpid(gone, nullptr, 0);
  listener server;
  const program_run run =
      run_captured(bench_words(server, {"--cpu-pid", std::to_string(gone)}),
                   milliseconds(20000));
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--cpu-pid"), std::string::npos) << run.err;
  EXPECT_FALSE(server.has_waiting_connection());
}

// A terminal shows a status line once a second, cleared at the end; a file
// or a pipe gets only the report.
TEST(EchoBench, ShowsProgressOnATerminalOnly) {
  listener server;
  child_process echo({FAULTY_SERVER_PATH, "none"}, server.fd());
  const std::vector<std::string> words =
      bench_words(server, {"--seconds", "2", "--warmup", "0", "--json"});
  std::string command;
  for (const std::string &word : words) {
    command += word + " ";
  }
  const program_run terminal = run_captured(
      {"script", "-qec", command, "/dev/null"}, milliseconds(20000));
  EXPECT_EQ(terminal.status, 0) << terminal.out << terminal.err;
  // "\r1 of 2 s: N messages/s, N MB/s, errors 0", then erased.
  const size_t line = terminal.out.find("\r1 of 2 s: ");
  ASSERT_NE(line, std::string::npos) << terminal.out;
  const std::string status = terminal.out.substr(line, 80);
  EXPECT_NE(status.find(" messages/s, "), std::string::npos) << status;
  EXPECT_NE(status.find(" MB/s, errors 0\033[K"), std::string::npos) << status;
  EXPECT_NE(terminal.out.find("\r\033[K{\"mode\""), std::string::npos)
      << "the line is cleared before the report";

  const program_run plain = run_captured(words, milliseconds(20000));
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out.find('\n'), plain.out.size() - 1) << plain.out;

  // Standard output on the terminal, standard error to a file: the line is
  // standard error's to show, so the file gets none of it.
  const scratch_file err;
  const program_run split =
      run_captured({"script", "-qec", command + "2>" + err.path(), "/dev/null"},
                   milliseconds(20000));
  EXPECT_EQ(split.status, 0) << split.out;
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(split.out.find("\r1 of 2 s: "), std::string::npos) << split.out;
}

// An error on a terminal first wipes the status line, so that it does not
// run on after "errors 0".
TEST(EchoBench, AnErrorOnATerminalWipesTheStatusLineFirst) {
  listener server;
  child_process stalling({FAULTY_SERVER_PATH, "stall"}, server.fd());
  std::string command;
  for (const std::string &word :
       bench_words(server, {"--connections", "2", "--size", "1000", "--seconds",
                            "3", "--warmup", "0", "--timeout", "1.5"})) {
    command += word + " ";
  }
  const program_run terminal = run_captured(
      {"script", "-qec", command, "/dev/null"}, milliseconds(20000));
  EXPECT_EQ(terminal.status, 1) << terminal.out;
  ASSERT_NE(terminal.out.find("\r1 of 3 s: "), std::string::npos)
      << terminal.out;
  EXPECT_NE(terminal.out.find(at_address("\r\033[Kecho_bench: connection 1: "
                                         "no byte came back for 1.5 s",
                                         server)),
            std::string::npos)
      << terminal.out;
}

} // namespace

namespace {

// The usage's first lines name each command, the run's first: what a user
// who typed a wrong word reads before the options.
TEST(EchoBench, TheUsageOpensWithEachCommandsSynopsis) {
  const std::string synopses = "usage: echo_bench [options]\n"
                               "       echo_bench merge [--json] [--histogram "
                               "FILE] LOG...\n"
                               "       echo_bench capacity --objective "
                               "pP<=BOUND [...] [options]\n"
                               "Drives a TCP echo server";
  const listener server;
  const program_run help =
      run_captured(bench_words(server, {"--help"}), milliseconds(20000));
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.out.rfind(synopses, 0), 0u) << help.out;
  const program_run bad =
      run_captured(bench_words(server, {"--bogus"}), milliseconds(20000));
  EXPECT_EQ(bad.status, 2) << bad.err;
  EXPECT_NE(bad.err.find("is not an option\n\n" + synopses), std::string::npos)
      << bad.err;
}

} // namespace
