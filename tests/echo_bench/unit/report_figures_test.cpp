// Every figure echo_bench prints is one it measured, on figures and times
// made to order: when a count makes a rate and a run was cut short
// (rate_rule.h), what the report and the interval lines then say, the
// share of the latency that is the tool's own and when it warns, and which
// echoes count in the measured time and how long the tool was held up in
// it (measured_time.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "measure/bench_report.h"
#include "measure/interval_report.h"
#include "measure/rate_rule.h"
#include "run/measured_time.h"

namespace {

TEST(RateRule, TenMessagesMakeARateAndAnEarlyFirstErrorCutsARunShort) {
  const struct {
    double messages, seconds;
    bool rate;
  } counts[] = {
      {1, 0.002, false}, {9.99, 10, false}, {10, 10, true},
      {10, 0.001, true}, {0, 2, false},     {1e6, 0, false},
  };
  for (const auto &c : counts) {
    EXPECT_EQ(makes_a_rate(c.messages, c.seconds), c.rate)
        << c.messages << " messages in " << c.seconds << " s";
  }
  const struct {
    double measured, asked;
    long errors;
    bool in_warmup, cut;
  } runs[] = {
      {0.002, 2, 1, false, true},
      // Ran to its end: the end is marked a hair after it, or, read back
      // from a log's nine decimals, a hair before.
      {2.0001, 2, 1, false, false},
      {1.9999999995, 2, 1, false, false},
      {1.9, 2, 0, false, false}, // no error: a hair short is no cut
      {0, 2, 1, true, false},    // the warm-up's failure measured nothing
      {0.5, 0, 1, false, false}, // the time asked not known
  };
  for (const auto &r : runs) {
    EXPECT_EQ(cut_short(r.measured, r.asked, r.errors, r.in_warmup), r.cut)
        << r.measured << " s of " << r.asked << ", errors " << r.errors;
  }
}

std::string report_of(const options &o, const run_figures &f,
                      const latency_histogram &latencies,
                      const latency_histogram &lateness) {
  testing::internal::CaptureStdout();
  print_report(o, f, {latencies, lateness});
  return testing::internal::GetCapturedStdout();
}

// A number field of a JSON report; -1 when there is none, -2 when null.
double field(const std::string &report, const std::string &name) {
  const std::string key = "\"" + name + "\": ";
  const size_t at = report.find(key);
  if (at == std::string::npos) {
    return -1;
  }
  return report.compare(at + key.size(), 4, "null") == 0
             ? -2
             : std::atof(report.c_str() + at + key.size());
}

const char CLOSED[] = "connection 4 to 127.0.0.1:7000: the server closed a "
                      "connection with no echo due (an idle time-out, a "
                      "proxy's say)";

// What the report says of a run cut short, or of too few messages: the
// time its figures cover, no rate it did not measure, and never "kept";
// the same in its JSON. The first case is HAProxy's idle time-out of
// 500 ms against --rate 4 over 4 connections: one message back in the
// 0.002 s measured before it closed them, 661 a second before.
TEST(BenchReport, ARunCutShortSaysTheTimeItsFiguresCover) {
  const struct {
    const char *name;
    const char *mode;
    unsigned long long rate;
    double seconds, asked;
    unsigned long long messages; // back, of 64 bytes, each one timed
    long errors;
    std::vector<std::string> said, not_said;
    double messages_per_s; // -2: null
    bool cut;
  } cases[] = {
      {"a proxy's idle time-out: one message in 0.002 s",
       "pingpong",
       4,
       0.002,
       2,
       1,
       1,
       {"pingpong 4 x 64 B: - messages/s, - MB/s, errors 1\n"
        "over 0.002 s of the 2 s asked: cut short by " +
            std::string(CLOSED) +
            "; 1 message back, too few for a rate (10 make one)\n",
        "\nasked 4 messages/s: not judged, the run was cut short (see "
        "'over')\n"},
       {"kept", "fell behind"},
       -2,
       true},
      {"cut short with enough messages for a rate",
       "pingpong",
       1000,
       1.5,
       2,
       1500,
       1,
       {"pingpong 4 x 64 B: 1000 messages/s, 0.1 MB/s, errors 1\n"
        "over 1.500 s of the 2 s asked: cut short by " +
            std::string(CLOSED) + "\n",
        "\nasked 1000 messages/s: not judged, the run was cut short (see "
        "'over')\n"},
       {"kept", "too few"},
       1000,
       true},
      {"an error after the whole measured time (a stall found draining)",
       "pingpong",
       1000,
       2.0003,
       2,
       2000,
       1,
       {"\nasked 1000 messages/s, kept\n"},
       {"over ", "not judged"},
       999.85,
       false},
      {"the whole time asked, too few messages",
       "pingpong",
       4,
       2.0003,
       2,
       8,
       0,
       {"pingpong 4 x 64 B: - messages/s, - MB/s, errors 0\n"
        "over 2.000 s: 8 messages back, too few for a rate (10 make one)\n",
        "\nasked 4 messages/s: not judged, too few messages for a rate (see "
        "'over')\n"},
       {"kept", "cut short"},
       -2,
       false},
      {"ten messages make one",
       "pingpong",
       5,
       2.0003,
       2,
       10,
       0,
       {"pingpong 4 x 64 B: 5 messages/s, 0.0 MB/s, errors 0\n",
        "\nasked 5 messages/s, kept\n"},
       {"over ", "too few"},
       5,
       false},
      {"a merge of logs that do not say the time asked",
       "pingpong",
       1000,
       1.5,
       0,
       1500,
       1,
       {"pingpong 4 x 64 B: 1000 messages/s, 0.1 MB/s, errors 1\n"},
       {"over ", "cut short"},
       1000,
       false},
      {"a stream cut short with a few bytes back",
       "stream",
       0,
       0.002,
       2,
       3,
       1,
       {"stream 4 x 64 B: - messages/s, - MB/s, errors 1\n"
        "over 0.002 s of the 2 s asked: cut short by " +
        std::string(CLOSED) +
        "; 192 bytes back, too few for a rate (10 messages' worth make "
        "one)\n"},
       {"\nasked "},
       -2,
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    options o;
    o.mode = c.mode;
    o.rate = c.rate;
    o.connections = 4;
    o.size = 64;
    run_figures f;
    f.seconds = c.seconds;
    f.asked_seconds = c.asked;
    f.bytes = c.messages * o.size;
    f.errors = c.errors;
    f.first_error = c.errors > 0 ? CLOSED : "";
    latency_histogram latencies, lateness;
    for (unsigned long long i = 0; o.mode != "stream" && i < c.messages; i++) {
      latencies.record(400);
      lateness.record(20);
    }
    const std::string text = report_of(o, f, latencies, lateness);
    for (const std::string &line : c.said) {
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    for (const std::string &words : c.not_said) {
      EXPECT_EQ(text.find(words), std::string::npos) << words << "\n" << text;
    }
    o.json = true;
    const std::string json = report_of(o, f, latencies, lateness);
    EXPECT_NEAR(field(json, "messages_per_s"), c.messages_per_s, 0.1) << json;
    // MB/s by the same count: null with the messages' rate.
    EXPECT_EQ(field(json, "mb_per_s") == -2, c.messages_per_s == -2) << json;
    EXPECT_NE(
        json.find(std::string("\"cut_short\": ") + (c.cut ? "true" : "false")),
        std::string::npos)
        << json;
  }
}

// An interval of fewer than ten messages' worth gives no rate, in text
// and JSON, whatever its length; ten give one.
TEST(IntervalReport, FewerThanTenMessagesGiveNoRate) {
  const struct {
    double from_s, to_s;
    unsigned long long bytes;
    const char *text, *json;
  } cases[] = {
      {0, 0.002, 1000,
       "0-0.002 s: - messages/s, - MB/s, p50 400 us, p99 400 us, max 400 us, "
       "errors 1\n",
       "{\"interval\": [0.000, 0.002], \"messages_per_s\": null, "
       "\"mb_per_s\": null, \"p50_us\": 400.0, \"p99_us\": 400.0, "
       "\"max_us\": 400.0, \"errors\": 1}\n"},
      {1, 2, 9999,
       "1-2 s: - messages/s, - MB/s, p50 400 us, p99 400 us, max 400 us, "
       "errors 1\n",
       "{\"interval\": [1.000, 2.000], \"messages_per_s\": null, "
       "\"mb_per_s\": null, \"p50_us\": 400.0, \"p99_us\": 400.0, "
       "\"max_us\": 400.0, \"errors\": 1}\n"},
      {1, 2, 10000,
       "1-2 s: 10 messages/s, 0.0 MB/s, p50 400 us, p99 400 us, max 400 us, "
       "errors 1\n",
       "{\"interval\": [1.000, 2.000], \"messages_per_s\": 10.0, "
       "\"mb_per_s\": 0.01, \"p50_us\": 400.0, \"p99_us\": 400.0, "
       "\"max_us\": 400.0, \"errors\": 1}\n"},
  };
  latency_histogram latencies;
  latencies.record(400);
  for (const auto &c : cases) {
    for (const bool json : {false, true}) {
      options o;
      o.size = 1000;
      o.json = json;
      testing::internal::CaptureStdout();
      print_interval(o, c.from_s, c.to_s, latencies, c.bytes, 1);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), json ? c.json : c.text);
    }
  }
}

// The tool's share of the latency is said on every --rate run; the warning
// only where it could change what the figures say, and tool_limited is
// true exactly where the text warns. The first case is a fast echo on
// loopback at 10,000 a second: sent late p99 23 us beside a latency p99
// of 75 us, a warning on every such run before.
TEST(BenchReport, TheToolsShareIsSaidAndWarnedOfOnlyWhereItIsMaterial) {
  const struct {
    const char *name;
    double late_p99_us, latency_p99_us;
    double achieved; // of the 10,000 a second asked
    double cpu_share;
    int processes;
    double held_up_s; // of the 2 s measured
    const char *said; // the last line
  } cases[] = {
      {"a fast echo", 23, 75, 10000, 0.5, 1, 0,
       "up to 23 us of the latency p99 75 us is echo_bench's own lateness "
       "(see 'sent late')\n"},
      {"a millisecond late, under a tenth of a slow server's p99", 1500, 20015,
       10000, 0.5, 1, 0,
       "up to 1500 us of the latency p99 20015 us is echo_bench's own "
       "lateness (see 'sent late')\n"},
      {"over a millisecond and a tenth", 1500, 4001, 10000, 0.5, 1, 0,
       "these figures are partly echo_bench's own: it sent messages late, "
       "up to 1500 us of the latency p99 4001 us (see 'sent late')\n"},
      {"a rate not kept that its lateness could have cost", 23, 75, 9000, 0.5,
       1, 0,
       "these figures are partly echo_bench's own: it sent messages late, "
       "up to 23 us of the latency p99 75 us (see 'sent late')\n"},
      {"four processes at a third of a processor each", 23, 75, 10000, 1.3, 4,
       0,
       "up to 23 us of the latency p99 75 us is echo_bench's own lateness "
       "(see 'sent late')\n"},
      {"four processes, each nearly a whole processor", 23, 75, 10000, 3.8, 4,
       0,
       "these figures are partly echo_bench's own: it used nearly a whole "
       "processor in each process\n"
       "up to 23 us of the latency p99 75 us is echo_bench's own lateness "
       "(see 'sent late')\n"},
      {"held up for a tenth of the measured time", 23, 75, 10000, 0.5, 1, 0.19,
       "up to 23 us of the latency p99 75 us is echo_bench's own lateness "
       "(see 'sent late')\n"},
      {"held up for more", 23, 75, 10000, 0.5, 1, 0.3,
       "these figures are partly echo_bench's own: it was held up for 0.300 "
       "s of the 2.000 s measured (its process stopped, or its processor "
       "taken)\n"
       "up to 23 us of the latency p99 75 us is echo_bench's own lateness "
       "(see 'sent late')\n"},
      // A message's lateness is in its own latency: a p99 above the
      // latency's (the two distributions' ranks apart) claims no more.
      {"lateness at p99 above the latency's", 90, 75, 10000, 0.5, 1, 0,
       "up to 75 us of the latency p99 75 us is echo_bench's own lateness "
       "(see 'sent late')\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    options o;
    o.rate = 10000;
    o.size = 64;
    run_figures f;
    f.seconds = 2;
    f.asked_seconds = 2;
    f.bytes = (unsigned long long)(c.achieved * 2) * o.size;
    f.client_cpu = 2 * c.cpu_share;
    f.processes = c.processes;
    f.held_up_seconds = c.held_up_s;
    // (Each value the highest of its bucket: the histogram gives it back.)
    latency_histogram latencies, lateness;
    for (int i = 0; i < 100; i++) {
      latencies.record(c.latency_p99_us);
      lateness.record(c.late_p99_us);
    }
    const std::string text = report_of(o, f, latencies, lateness);
    const std::string said = c.said;
    ASSERT_GE(text.size(), said.size()) << text;
    EXPECT_EQ(text.substr(text.size() - said.size()), said) << text;
    // Warned of where the table's last lines do, and nowhere else.
    const char warning[] = "these figures are partly echo_bench's own";
    const bool warned = text.find(warning) != std::string::npos;
    EXPECT_EQ(warned, said.find(warning) != std::string::npos) << text;
    o.json = true;
    const std::string json = report_of(o, f, latencies, lateness);
    EXPECT_NE(json.find(std::string("\"tool_limited\": ") +
                        (warned ? "true" : "false")),
              std::string::npos)
        << json;
    EXPECT_EQ(tool_limited(o, f, {latencies, lateness}), warned);
  }
}

clock_type::time_point at(double s) {
  return clock_type::time_point() + seconds(s);
}

// An echo counts where it arrived, between the start of the measured time
// and where the tool marked its end, whenever it is read.
TEST(MeasuredTime, AnEchoCountsWhereItArrived) {
  const struct {
    double arrived;
    bool ended; // the end marked, at 2.5
    bool counts;
  } cases[] = {
      {0.4, false, false}, {0.5, false, true}, {2.6, false, true},
      {2.4, true, true},   {2.5, true, false}, {0.4, true, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(counts_in_measured_time(at(c.arrived), at(0.5),
                                      c.ended ? at(2.5)
                                              : clock_type::time_point::max()),
              c.counts)
        << "arrived at " << c.arrived << (c.ended ? ", the end marked" : "");
  }
}

// The tool is held up when it looks at its clock over a millisecond past
// where its wait was to end: all of that stretch counts, as far as it
// falls in the measured time (from 1 s, until 3 s once its end is
// marked); less is its own work between two looks.
TEST(MeasuredTime, AToolHeldUpIsCountedFromWhereItsWaitWasToEnd) {
  const struct {
    double due, looked;
    bool ended;
    double held;
  } cases[] = {
      {1.2, 1.2009, false, 0},       {1.2, 1.2011, false, 0.0011},
      {1.2, 3.2, false, 2},          {0.5, 1.5, false, 0.5},
      {0.2, 0.9, false, 0},          {1.2, 1.1, false, 0},
      {0.9995, 1.001, false, 0.001}, {2.5, 3.5, true, 0.5},
      {3.1, 3.5, true, 0},
  };
  for (const auto &c : cases) {
    EXPECT_NEAR(
        held_up_between(at(c.due), at(c.looked), at(1),
                        c.ended ? at(3) : clock_type::time_point::max()),
        c.held, 1e-8)
        << "due at " << c.due << ", looked at " << c.looked;
  }
  const struct {
    double held, measured;
    const char *words;
  } verdicts[] = {
      {0.1, 1, ""},
      {2.3, 2.4,
       ": echo_bench itself was held up for 2.300 s of its 2.400 s "
       "measured (its process stopped, or its processor taken), which says "
       "nothing of the server"},
  };
  for (const auto &v : verdicts) {
    EXPECT_EQ(held_up_words(v.held, v.measured), v.words);
  }
}

} // namespace
