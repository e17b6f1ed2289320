// echo_bench against servers of known behaviour: every figure it prints
// must read what the server did, within stated bounds. The fixture's hold
// server echoes each block MS milliseconds after it came, one at a time,
// so that its latency and its capacity (1000 / MS a second) are known; the
// pausing server stops for 200 ms once a second, which spreads the
// latencies over three orders of magnitude. Under Wine the bounds on time
// are wider: there a wait that ends when a socket is ready can end
// milliseconds late (tens of them on a busy machine), whatever the build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "bench_runs.h"
#include "child_process.h"

namespace {

// What a latency may read above the true one besides the late wake-ups
// the run measured (the fixture's, and with --rate the tool's own): the
// tool's wake-up when the echo is back, on a machine that runs other
// tests too.
double slack_us() { return bench_is_foreign() ? 50000 : 2000; }

program_run bench_against(const std::vector<std::string> &server,
                          const std::vector<std::string> &more) {
  listener port;
  child_process fixture(server, port.fd());
  return run_captured(bench_words(port, more), milliseconds(30000));
}

std::vector<std::string> fixture(const char *behaviour, const char *ms = "",
                                 const char *log = "") {
  std::vector<std::string> words = {FAULTY_SERVER_PATH, behaviour};
  for (const char *word : {ms, log}) {
    if (*word != '\0') {
      words.push_back(word);
    }
  }
  return words;
}

// What the hold server's log says of the run: the blocks it echoed in a
// stretch of it, and how late its echoes went after they were due.
struct served {
  long blocks = 0;
  double late_mean_us = -1, late_p75_us = -1, late_max_us = -1;
};

// The stretch of seconds from skip seconds after the first echo was due
// (where the tool measured, when skip is its warm-up), by when each echo
// went: the tool counts an echo where it arrived, so a server that woke
// late at the stretch's end sends it echoes due in the stretch after it.
served served_in(const std::string &log, double skip, double seconds) {
  std::istringstream lines(log);
  long long gone = 0, late = 0, first = -1;
  std::vector<long long> lateness;
  served s;
  while (lines >> gone >> late) {
    first = first < 0 ? gone - late : first;
    const double into = (double)(gone - first) / 1e6;
    s.blocks += into >= skip && into < skip + seconds;
    lateness.push_back(late);
  }
  if (!lateness.empty()) {
    std::sort(lateness.begin(), lateness.end());
    s.late_p75_us = (double)lateness[lateness.size() * 3 / 4];
    s.late_mean_us =
        (double)std::accumulate(lateness.begin(), lateness.end(), 0LL) /
        (double)lateness.size();
    s.late_max_us = (double)lateness.back();
  }
  return s;
}

// A closed loop on one connection waits out each hold: every figure of the
// ladder is the hold, and the rate is one message per hold and what the
// server echoed. Above the hold, the median may read the server's late
// wake-up and the tool's, each past its 75th percentile on a quarter of the
// messages at most; the rate, their means.
TEST(Calibration, AClosedLoopReadsTheHoldTime) {
  const scratch_file log;
  const program_run run =
      bench_against(fixture("hold", "10", log.path()),
                    {"--seconds", "2", "--warmup", "0.2", "--json"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const served s = served_in(log.text(), 0.2, 2);
  ASSERT_GE(s.late_p75_us, 0) << log.text();
  const double hold = 10000;
  double below = 0;
  for (const char *key :
       {"p50_us", "p90_us", "p99_us", "p999_us", "p9999_us", "max_us"}) {
    const double value = json_number(run.out, key);
    EXPECT_GE(value, hold) << key << ": " << run.out;
    EXPECT_GE(value, below) << key << " below the step before it";
    below = value;
  }
  // Under Wine no arrival time is known: a tool held up past the echo's
  // arrival charges its delay to the round trip, and where its own timed
  // waits woke that late it must say its figures are partly its own; the
  // test then reads that instead of the bounds above the hold. A round trip
  // longer than the server made any wait (its hold, its latest echo, the
  // slack) was held up by the tool's read too, waiting or not.
  const bool own =
      bench_is_foreign() &&
      (run.out.find("\"tool_limited\": true") != std::string::npos ||
       json_number(run.out, "max_us") > hold + slack_us() + s.late_max_us);
  const double rate = json_number(run.out, "messages_per_s");
  EXPECT_LE(rate, 1e6 / hold * 1.01) << run.out;
  if (!own) {
    EXPECT_LE(json_number(run.out, "p50_us"), hold + slack_us() + s.late_p75_us)
        << "the server's echoes late by " << s.late_p75_us << " us (p75):\n"
        << run.out;
    EXPECT_GE(rate, 1e6 / (hold + slack_us() + s.late_mean_us))
        << "the server's echoes late by " << s.late_mean_us << " us (mean):\n"
        << run.out;
  }
  EXPECT_NEAR(rate, s.blocks / 2.0, s.blocks / 2.0 * 0.03 + 2) << run.out;
}

// Under the server's capacity a schedule is kept to within 3 %, and the
// latency is the hold: connections that all sent at the same instant, or a
// schedule that did not advance, would queue behind one another (half of
// twenty 2 ms holds on the median message). (Each connection sends every
// 100 ms: time enough for a late wake-up.)
TEST(Calibration, AFixedRateUnderCapacityIsKept) {
  const scratch_file log;
  const program_run run =
      bench_against(fixture("hold", "2", log.path()),
                    {"--connections", "20", "--rate", "200", "--seconds", "3",
                     "--warmup", "0.2", "--json"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // On a busy machine (under Wine most of all) the tool's own waits can
  // leave it behind the schedule; it must then say so, and its figures are
  // partly its own (not the server's): the run shows nothing of the
  // schedule.
  const bool tool_behind =
      run.out.find("\"tool_limited\": true") != std::string::npos;
  const double rate = json_number(run.out, "messages_per_s");
  if (tool_behind) {
    // Its late reads at the measured time's start count echoes of the
    // warm-up's messages too, but never more than the schedule asked in
    // all: a tool ahead of its schedule sends more.
    const double seconds = json_number(run.out, "seconds");
    EXPECT_LE(rate * seconds, 200 * (0.2 + seconds) + 1) << run.out;
  } else {
    EXPECT_NEAR(rate, 200, 6) << run.out;
  }
  EXPECT_EQ(json_number(run.out, "rate"), 200) << run.out;
  for (const char *key : {"schedule_late_p50_us", "schedule_late_p99_us",
                          "schedule_late_max_us"}) {
    EXPECT_GE(json_number(run.out, key), 0) << key << ": " << run.out;
  }
  EXPECT_LE(json_number(run.out, "schedule_late_p50_us"),
            json_number(run.out, "schedule_late_p99_us"));
  EXPECT_LE(json_number(run.out, "schedule_late_p99_us"),
            json_number(run.out, "schedule_late_max_us"));
  // Above the hold: the two programs' late wake-ups, as measured, at most
  // (the server's past its 75th percentile on a quarter of the messages,
  // the tool's sending past its 99th on 1 %), and never as much as the
  // queue would add.
  const served s = served_in(log.text(), 0.2, 3);
  ASSERT_GE(s.late_p75_us, 0) << log.text();
  double above =
      slack_us() + s.late_p75_us + json_number(run.out, "schedule_late_p99_us");
  if (!bench_is_foreign()) {
    above = std::min(above, 10000.0);
  }
  const double p50 = json_number(run.out, "p50_us");
  EXPECT_GE(p50, 2000) << run.out;
  EXPECT_LE(p50, tool_behind ? INFINITY : 2000 + above)
      << "the server's echoes late by " << s.late_p75_us << " us (p75):\n"
      << run.out;
  // Between messages the tool waits: a wait that ends long before the
  // next is due (a time-out in the wrong unit) spins a whole processor.
  // Measured here: 1 to 3 % of one on a busy machine, 5 % under Wine;
  // spinning, 95 %.
  EXPECT_LT(json_number(run.out, "client_cpu_s"),
            0.25 * json_number(run.out, "seconds"))
      << run.out;
}

// Above it, what is achieved is the server's capacity, and the report
// says that the server fell behind.
TEST(Calibration, AboveCapacityTheRateIsTheServers) {
  const scratch_file log;
  const program_run run = bench_against(fixture("hold", "5", log.path()),
                                        {"--connections", "20", "--rate", "400",
                                         "--seconds", "2", "--warmup", "0.2"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  double achieved = 0;
  ASSERT_EQ(std::sscanf(run.out.c_str(), "pingpong 20 x 64 B: %lf messages/s",
                        &achieved),
            1)
      << run.out;
  // What the tool counted is what the server echoed over the same time
  // (the two stretches start a few milliseconds apart): natively by each
  // echo's arrival. Under Wine an echo counts when it was read, and a
  // burst of late reads at the start of the measured time counts echoes
  // that came before it; where the tool's timed waits woke that late it
  // must say its figures are partly its own, which the test then reads.
  const bool own = bench_is_foreign() &&
                   run.out.find("these figures are partly echo_bench's own") !=
                       std::string::npos;
  const double echoed = served_in(log.text(), 0.2, 2).blocks / 2.0;
  if (!own) {
    EXPECT_LE(achieved, 200 * 1.01) << run.out;
    EXPECT_NEAR(achieved, echoed, echoed * 0.03 + 2) << run.out;
    // Twenty connections keep it busy, each waiting out the others' holds.
    EXPECT_GE(achieved, 200 * (bench_is_foreign() ? 0.5 : 0.9)) << run.out;
  }
  const bool server_said =
      run.out.find("asked 400 messages/s: the server fell behind the "
                   "schedule") != std::string::npos;
  // Under Wine the tool's own waits may run past a millisecond, and then
  // it must say that too.
  const bool tool_said =
      bench_is_foreign() &&
      run.out.find("asked 400 messages/s: the tool fell behind the "
                   "schedule") != std::string::npos;
  EXPECT_TRUE(server_said || tool_said) << run.out;
  EXPECT_NE(run.out.find("\nsent late: p50 "), std::string::npos) << run.out;
}

// A tool that is held up itself sends the messages that came due
// meanwhile late: it must count how late, say that its figures are then its
// own, and count their latency from when they were due. Stopped here for
// 300 ms once the server has echoed a message (the stop's start waits for
// that, so a slow start cannot put it before the measuring). Natively only:
// under Wine the stop would reach the runner, not the program.
TEST(Calibration, AToolHeldUpSaysItWasLate) {
  if (bench_is_foreign()) {
    GTEST_SKIP() << "the stop reaches the native tool only";
  }
  const scratch_file log;
  listener port;
  child_process server(fixture("hold", "1", log.path()), port.fd());
  const std::vector<std::string> words = stopped_once(
      log.path(),
      bench_words(port, {"--connections", "20", "--rate", "100", "--seconds",
                         "3", "--warmup", "0", "--json"}));
  const program_run run = run_captured(words, milliseconds(30000));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_FALSE(log.text().empty()) << "no message was echoed";
  EXPECT_GE(json_number(run.out, "schedule_late_max_us"), 250000) << run.out;
  EXPECT_GE(json_number(run.out, "max_us"), 250000) << run.out;
  EXPECT_NE(run.out.find("\"tool_limited\": true"), std::string::npos)
      << run.out;
}

// One line of the --histogram file.
struct histogram_line {
  double value, percentile;
  unsigned long long total;
  double inverse;
};

std::vector<histogram_line> histogram_lines(const std::string &file) {
  std::vector<histogram_line> lines;
  std::istringstream text(file);
  std::string line;
  while (std::getline(text, line)) {
    histogram_line l = {};
    char inverse[32] = "";
    if (std::sscanf(line.c_str(), "%lf %lf %llu %31s", &l.value, &l.percentile,
                    &l.total, inverse) == 4) {
      l.inverse = std::string(inverse) == "inf" ? INFINITY : std::atof(inverse);
      lines.push_back(l);
    }
  }
  return lines;
}

// The ladder's figures, as the text report prints them.
std::vector<double> text_ladder(const std::string &report) {
  std::vector<double> v(6, -1);
  const size_t at = report.find("latency from each message's due time: ");
  if (at != std::string::npos) {
    (void)std::sscanf(report.c_str() + at,
                      "latency from each message's due time: p50 %lf us, p90 "
                      "%lf us, p99 %lf us, p99.9 %lf us, p99.99 %lf us, max "
                      "%lf us",
                      &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  }
  return v;
}

// The ladder in the report, text or JSON, reads the distribution the
// --histogram file holds: each figure lies between the file's values
// around its rank, and max is the file's max. The file's columns are
// running totals and 1/(1-percentile).
TEST(Calibration, TheLadderIsTheHistogramFilesAtThosePercentiles) {
  const double percents[] = {50, 90, 99, 99.9, 99.99};
  for (const bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "text");
    const scratch_file histogram;
    std::vector<std::string> more = {
        "--connections", "20", "--rate",      "400",           "--seconds", "2",
        "--warmup",      "0",  "--histogram", histogram.path()};
    if (json) {
      more.push_back("--json");
    }
    const program_run run = bench_against(fixture("pause"), more);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<histogram_line> lines = histogram_lines(histogram.text());
    ASSERT_GT(lines.size(), 20u) << histogram.text();
    const unsigned long long total = lines.back().total;
    for (size_t i = 0; i < lines.size(); i++) {
      const histogram_line &l = lines[i];
      if (i > 0) {
        EXPECT_GE(l.total, lines[i - 1].total) << "not running totals";
        EXPECT_GE(l.value, lines[i - 1].value);
      }
      EXPECT_GE((double)l.total, l.percentile * (double)total - 1e-6)
          << "line " << i;
      if (l.percentile < 1) {
        EXPECT_NEAR(l.inverse, 1 / (1 - l.percentile),
                    0.01 / (1 - l.percentile))
            << "line " << i;
      }
    }
    EXPECT_EQ(lines.back().percentile, 1.0);
    std::vector<double> ladder = text_ladder(run.out);
    if (json) {
      ladder = {
          json_number(run.out, "p50_us"),   json_number(run.out, "p90_us"),
          json_number(run.out, "p99_us"),   json_number(run.out, "p999_us"),
          json_number(run.out, "p9999_us"), json_number(run.out, "max_us")};
    }
    double low[5] = {}, high[5] = {};
    for (size_t k = 0; k < 5; k++) {
      const auto rank =
          (unsigned long long)std::ceil(percents[k] / 100 * (double)total);
      high[k] = -1;
      for (const histogram_line &l : lines) {
        if (l.total < rank) {
          low[k] = l.value;
        } else if (high[k] < 0) {
          high[k] = l.value;
        }
      }
      EXPECT_GE(ladder[k], low[k]) << "p" << percents[k] << ": " << run.out;
      EXPECT_LE(ladder[k], high[k]) << "p" << percents[k] << ": " << run.out;
    }
    EXPECT_EQ(ladder[5], lines.back().value) << "max: " << run.out;
    EXPECT_GE(ladder[5], ladder[4]) << "max below p99.99";
    // The spread that makes the bounds above mean something: p50's range
    // and p99's do not meet, so a figure read at the wrong rank falls out.
    // (Not a ratio of the two: a tool that woke late, as under Wine on a
    // busy machine, raises p50 towards p99 with no fault.)
    EXPECT_LT(high[0], low[2]) << histogram.text() << run.out;
  }
}

// The processor times in the report against the system's own count for the
// same two processes over the same run: they cover the measured time only,
// not the warm-up, the set-up or the server's life before the run. With no
// warm-up the measured time is most of the run, so each lies between half
// the whole and the whole; after a warm-up of half again the measured time
// (a server that has already served another run), about two fifths of it.
TEST(Calibration, ProcessorTimesAgreeWithTheSystemsCount) {
  const struct {
    const char *warmup, *seconds;
    bool served_before;
    double least, most; // shares of the whole
  } cases[] = {
      {"0", "1.5", false, 0.5, 1.0},
      {"1.5", "1", true, 0.1, 0.8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("warm-up ") + c.warmup);
    listener port;
    child_process server(fixture("none"), port.fd());
    if (c.served_before) {
      const program_run before =
          run_captured(bench_words(port, {"--mode", "stream", "--seconds", "1",
                                          "--warmup", "0", "--json"}),
                       milliseconds(30000));
      ASSERT_EQ(before.status, 0) << before.out << before.err;
    }
    const double server_before = process_cpu_seconds_of(server.pid());
    const program_run run = run_captured(
        bench_words(port,
                    {"--mode", "stream", "--connections", "2", "--seconds",
                     c.seconds, "--warmup", c.warmup, "--cpu-pid",
                     std::to_string(server.pid()), "--json"}),
        milliseconds(30000));
    const double server_used =
        process_cpu_seconds_of(server.pid()) - server_before;
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_GE(server_before, 0);
    const double tick = 0.02; // /proc counts in hundredths of a second
    const struct {
      const char *name;
      double reported, whole;
    } processes[] = {
        {"server_cpu_s", json_number(run.out, "server_cpu_s"), server_used},
        {"client_cpu_s", json_number(run.out, "client_cpu_s"), run.cpu_seconds},
    };
    for (const auto &p : processes) {
      EXPECT_LE(p.reported, c.most * p.whole + tick)
          << p.name << ": " << run.out;
      EXPECT_GE(p.reported, c.least * p.whole - tick)
          << p.name << ": " << run.out;
      EXPECT_GT(p.reported, 0.05) << p.name;
    }
    const double megabytes =
        json_number(run.out, "mb_per_s") * json_number(run.out, "seconds");
    const double messages = json_number(run.out, "messages_per_s") *
                            json_number(run.out, "seconds");
    const struct {
      const char *name;
      double reported, expected;
    } costs[] = {
        {"server_cpu_ms_per_mb", json_number(run.out, "server_cpu_ms_per_mb"),
         processes[0].reported * 1e3 / megabytes},
        {"client_cpu_ms_per_mb", json_number(run.out, "client_cpu_ms_per_mb"),
         processes[1].reported * 1e3 / megabytes},
        {"server_cpu_us_per_message",
         json_number(run.out, "server_cpu_us_per_message"),
         processes[0].reported * 1e6 / messages},
    };
    for (const auto &cost : costs) {
      EXPECT_NEAR(cost.reported, cost.expected, cost.expected * 0.03)
          << cost.name;
    }
  }
}

} // namespace
