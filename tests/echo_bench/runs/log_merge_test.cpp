// Merged logs of runs that did not run at the same time: the stretches of
// time the logs cover, and the report and intervals of logs one after
// another, over the time they cover, against logs that overlap in part or
// whole, which are merged as before. And where the runs' round trips
// ended, with how late each tool read, read from each log and said of
// their whole as one run says it.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "hlog/hlog_codec.h"
#include "hlog/hlog_format.h"
#include "hlog/hlog_reader.h"
#include "hlog/log_merge.h"

namespace {

TEST(LogMerge, TheStretchesOfTimeThatLogsCover) {
  const struct {
    const char *what;
    std::vector<time_span> spans, stretches;
  } cases[] = {
      {"none", {}, {}},
      {"one", {{10, 12}}, {{10, 12}}},
      {"together", {{10, 12}, {10, 12}}, {{10, 12}}},
      {"in part", {{10, 12}, {11, 13}}, {{10, 13}}},
      {"one within the other", {{10, 14}, {11, 12}}, {{10, 14}}},
      {"one after the other",
       {{10, 12}, {12.5, 14.5}},
       {{10, 12}, {12.5, 14.5}}},
      // A StartTime is written to the millisecond: one that begins on the
      // end of the other, rounded, is not apart from it.
      {"end to end, rounded", {{10, 12.0004}, {12.001, 14}}, {{10, 14}}},
      {"given in another order",
       {{20, 21}, {10, 12}, {11, 13}},
       {{10, 13}, {20, 21}}},
      {"two together, then one",
       {{10, 12}, {10, 12}, {15, 16}},
       {{10, 12}, {15, 16}}},
  };
  for (const auto &c : cases) {
    const std::vector<time_span> got = stretches_of(c.spans);
    ASSERT_EQ(got.size(), c.stretches.size()) << c.what;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_DOUBLE_EQ(got[i].from, c.stretches[i].from) << c.what;
      EXPECT_DOUBLE_EQ(got[i].to, c.stretches[i].to) << c.what;
    }
  }
}

const double EPOCH = 1797549144;

// A run at --rate that kept it: rate messages a second of 64 B, each back
// in 100 us and sent 50 us late (beside that p99 the tool's own lateness
// is a cause where a rate is not kept), in intervals of a second.
hlog_log kept_run(double start, double seconds, unsigned long long rate) {
  hlog_log l;
  l.name = "run at " + std::to_string(start);
  l.start = EPOCH + start;
  l.started = l.closed = true;
  l.run.mode = "pingpong";
  l.run.connections = 4;
  l.run.size = 64;
  l.run.rate = rate;
  l.run.seconds = seconds;
  l.run.client_cpu = 0.1 * seconds;
  for (int i = 0; i < (int)seconds; i++) {
    latency_histogram round_trips, late;
    for (unsigned long long m = 0; m < rate; m++) {
      round_trips.record(100);
      late.record(50);
    }
    hlog_interval interval;
    interval.start = l.start + i;
    interval.length = 1;
    interval.histogram = hlog_encode(round_trips);
    l.intervals.push_back(interval);
    interval.late = true;
    interval.histogram = hlog_encode(late);
    l.intervals.push_back(interval);
    l.latencies.add(round_trips);
    l.lateness.add(late);
    l.run.bytes += rate * 64;
  }
  return l;
}

struct merged_text {
  std::string out, err;
};

merged_text merge_of(const std::vector<hlog_log> &logs, bool json) {
  merged_run m;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log_merge(logs, 64, json, "echo_bench merge: ").finish(m);
  merged_text t;
  t.err = testing::internal::GetCapturedStderr();
  t.out = testing::internal::GetCapturedStdout();
  return t;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Runs that each kept 2,000 a second, merged: one after another their
// whole kept 2,000 a second over the seconds they cover, said once, with
// no word of a schedule missed in the gaps; each stretch's intervals
// begin where it does. Runs that overlap in part, or whole, are merged as
// before: their rates add up over the time from the first's start to the
// last's end, and those in part are said with their shares.
TEST(LogMerge, LogsOneAfterAnotherAreOverTheTimeTheyCover) {
  const struct {
    const char *what;
    std::vector<hlog_log> logs;
    const char *asked; // the report's line, or how it begins
    double seconds, messages_per_s;
    std::vector<std::string> said;      // on standard error, each line
    std::vector<std::string> intervals; // each line's start
  } cases[] = {
      {"one after the other, half a second apart",
       {kept_run(0, 2, 2000), kept_run(2.5, 2, 2000)},
       "asked 2000 messages/s, kept",
       4,
       2000,
       {"echo_bench merge: the logs do not overlap: 0.500 s apart; the rate "
        "is over the 4.000 s they cover"},
       {"0-1 s: 2000 ", "1-2 s: 2000 ", "2.5-3.5 s: 2000 ",
        "3.5-4.5 s: 2000 "}},
      // What was asked over the time covered: each run's rate for its
      // seconds.
      {"one after the other at two rates",
       {kept_run(0, 2, 1000), kept_run(7, 2, 3000)},
       "asked 2000 messages/s, kept",
       4,
       2000,
       {"echo_bench merge: the logs do not overlap: 5.000 s apart; the rate "
        "is over the 4.000 s they cover"},
       {"0-1 s: 1000 ", "1-2 s: 1000 ", "7-8 s: 3000 ", "8-9 s: 3000 "}},
      {"three one after another",
       {kept_run(0, 1, 2000), kept_run(1.5, 1, 2000), kept_run(3, 1, 2000)},
       "asked 2000 messages/s, kept",
       3,
       2000,
       {"echo_bench merge: the logs do not overlap: 3 stretches, 1.000 s "
        "apart in all; the rate is over the 3.000 s they cover"},
       {"0-1 s: 2000 ", "1.5-2.5 s: 2000 ", "3-4 s: 2000 "}},
      // Two at once, then a third: the pair adds up, the third does not
      // add to it.
      {"two together, then one",
       {kept_run(0, 2, 1000), kept_run(0, 2, 1000), kept_run(3, 2, 2000)},
       "asked 2000 messages/s, kept",
       4,
       2000,
       {"echo_bench merge: the logs do not overlap: 1.000 s apart; the rate "
        "is over the 4.000 s they cover"},
       {"0-1 s: 2000 ", "1-2 s: 2000 ", "3-4 s: 2000 ", "4-5 s: 2000 "}},
      {"together",
       {kept_run(0, 2, 2000), kept_run(0, 2, 2000)},
       "asked 4000 messages/s, kept",
       2,
       4000,
       {},
       {"0-1 s: 4000 ", "1-2 s: 4000 "}},
      // In part: as before, the rates add up over the whole, whose ends
      // hold part of the load, and each log's share is said.
      {"in part",
       {kept_run(0, 2, 2000), kept_run(1, 2, 2000)},
       "asked 4000 messages/s",
       3,
       8000.0 / 3,
       {"echo_bench merge: the logs do not cover the same seconds: the "
        "intervals at either end hold part of the load",
        "echo_bench merge:   run at 0.000000: 2.000 s of the whole's 3.000 s "
        "(67 %), from 0.000 s to 2.000 s",
        "echo_bench merge:   run at 1.000000: 2.000 s of the whole's 3.000 s "
        "(67 %), from 1.000 s to 3.000 s"},
       {"0-1 s: 2000 ", "1-2 s: 4000 ", "2-3 s: 2000 "}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const merged_text text = merge_of(c.logs, false);
    EXPECT_EQ(lines_of(text.err), c.said) << text.err;
    const std::vector<std::string> out = lines_of(text.out);
    ASSERT_GT(out.size(), c.intervals.size()) << text.out;
    for (size_t i = 0; i < c.intervals.size(); i++) {
      EXPECT_EQ(out[i].rfind(c.intervals[i], 0), 0u) << text.out;
    }
    EXPECT_NE(std::find_if(out.begin(), out.end(),
                           [&c](const std::string &line) {
                             return line.rfind(c.asked, 0) == 0;
                           }),
              out.end())
        << text.out;
    const merged_text json = merge_of(c.logs, true);
    const std::string report = json.out.substr(json.out.rfind("{\"mode\""));
    const auto number = [&report](const std::string &name) {
      const size_t at = report.find("\"" + name + "\": ");
      return at == std::string::npos
                 ? -1
                 : std::strtod(report.c_str() + at + name.size() + 4, nullptr);
    };
    EXPECT_NEAR(number("seconds"), c.seconds, 1e-3) << report;
    EXPECT_NEAR(number("messages_per_s"), c.messages_per_s, 0.1) << report;
  }
}

// A log's line of where its round trips ended, read back as written, and
// refused with its line when its histogram is not one.
TEST(LogMerge, ALogSaysWhereItsRoundTripsEnded) {
  latency_histogram lag;
  lag.record(30);
  lag.record(900);
  const std::string histogram = hlog_encode(lag);
  const struct {
    std::string line;
    int ends;
    bool read;
  } cases[] = {
      {"#[echo_bench round trips end at arrival; read late: " + histogram + "]",
       ENDS_AT_ARRIVAL, true},
      {"#[echo_bench round trips end at the read (no arrival times); woke "
       "late: " +
           histogram + "]",
       ENDS_AT_READ, true},
      {"#[echo_bench round trips end at the read (--arrival-times off); "
       "woke late: " +
           histogram + "]",
       ENDS_AT_READ_AS_ASKED, true},
      {"#[echo_bench round trips end at arrival; read late: HISTFAAAA]",
       ENDS_AT_ARRIVAL, false},
      {"#[echo_bench round trips end at arrival; read late: " + histogram,
       ENDS_AT_ARRIVAL, false},
      // Another comment, which any reader passes over.
      {"#[echo_bench round trips end somewhere: " + histogram + "]",
       ENDS_NOT_SAID, true},
  };
  for (const auto &c : cases) {
    hlog_log l;
    hlog_parser parser(l, "a.hlog");
    std::string why;
    EXPECT_EQ(parser.line(c.line, why), c.read) << c.line << ": " << why;
    if (!c.read) {
      EXPECT_EQ(why.rfind("a.hlog:1: where the round trips ended", 0), 0u)
          << why;
      continue;
    }
    EXPECT_EQ(l.ends, c.ends) << c.line;
    EXPECT_EQ(l.lag.count(), c.ends == ENDS_NOT_SAID ? 0u : 2u) << c.line;
  }
}

hlog_log lagging(int ends, std::vector<double> lag) {
  hlog_log l = kept_run(0, 1, 100);
  l.ends = ends;
  for (const double us : lag) {
    l.lag.record(us);
  }
  return l;
}

// Merged, their lags add up where every log says the same of its round
// trips: 99 reads of 10 us and one of 5 ms in one log, 100 of 10 us in
// the other, make a p99 of 10 us and a max of 5 ms. Logs that differ, or
// of before (which say nothing), say nothing of it.
TEST(LogMerge, TheWholeSaysHowLateItsToolsReadAsOneRunDoes) {
  std::vector<double> quick(100, 10), one_late(99, 10);
  one_late.push_back(5000);
  const struct {
    const char *what;
    std::vector<hlog_log> logs;
    const char *line; // "": none
    const char *ends; // round_trips_end in JSON
  } cases[] = {
      {"at arrival",
       {lagging(ENDS_AT_ARRIVAL, one_late), lagging(ENDS_AT_ARRIVAL, quick)},
       "read late: p50 10 us, p99 10 us, max 5003 us (round trips end when "
       "each echo arrived)",
       "\"arrival\""},
      {"at the read",
       {lagging(ENDS_AT_READ, one_late), lagging(ENDS_AT_READ, quick)},
       "round trips end at the read: this system gives no arrival times, so "
       "the tool's own delay in reading is in them; its timed waits woke late "
       "by p99 10 us, max 5003 us",
       "\"read\""},
      {"at the read, as asked",
       {lagging(ENDS_AT_READ_AS_ASKED, quick)},
       "round trips end at the read: as asked (--arrival-times off), so the "
       "tool's own delay in reading is in them; its timed waits woke late by "
       "p99 10 us, max 10 us",
       "\"read\""},
      {"with no lag measured",
       {lagging(ENDS_AT_ARRIVAL, {}), lagging(ENDS_AT_ARRIVAL, {})},
       "read late: p50 - us, p99 - us, max - us (round trips end when each "
       "echo arrived)",
       "\"arrival\""},
      {"differing",
       {lagging(ENDS_AT_ARRIVAL, quick), lagging(ENDS_AT_READ, quick)},
       "",
       "null"},
      {"one of before",
       {lagging(ENDS_AT_ARRIVAL, quick), lagging(ENDS_NOT_SAID, {})},
       "",
       "null"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> out = lines_of(merge_of(c.logs, false).out);
    const auto said = [&out](const std::string &begins) {
      return std::count_if(out.begin(), out.end(),
                           [&begins](const std::string &line) {
                             return line.rfind(begins, 0) == 0;
                           });
    };
    if (*c.line == '\0') {
      EXPECT_EQ(said("read late: ") + said("round trips end at the read: "), 0);
    } else {
      EXPECT_EQ(said(c.line), 1);
    }
    const std::string json = merge_of(c.logs, true).out;
    EXPECT_NE(json.find(std::string("\"round_trips_end\": ") + c.ends),
              std::string::npos)
        << json;
  }
}

} // namespace
