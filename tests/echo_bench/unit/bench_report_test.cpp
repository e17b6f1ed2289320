// echo_bench's report: JSON text that any parser reads, and the verdict on
// whether the figures are the tool's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "measure/bench_report.h"
#include "measure/json_text.h"
#include "verify/nagle_signature.h"

namespace {

TEST(JsonText, EscapesWhatJsonCannotHoldAndKeepsValidUtf8) {
  const struct {
    const char *name;
    std::string text, json;
  } cases[] = {
      {"plain", "send failed: Broken pipe", "\"send failed: Broken pipe\""},
      {"quote and backslash", "a \"b\" c\\d", "\"a \\\"b\\\" c\\\\d\""},
      {"controls", std::string("tab\tcr\rnul\0.", 12),
       "\"tab\\u0009cr\\u000dnul\\u0000.\""},
      {"delete", "\x7f", "\"\\u007f\""},
      {"UTF-8 of two, three and four bytes",
       "\xc3\xb3 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"\xc3\xb3 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Windows' texts in the console's code page: "conexi\xf3n".
      {"a Latin-1 byte", "conexi\xf3n", "\"conexi\\u00f3n\""},
      {"a high byte at the end", "\xff", "\"\\u00ff\""},
      {"a sequence cut short", "\xc3", "\"\\u00c3\""},
      {"an overlong form", "\xc0\x80", "\"\\u00c0\\u0080\""},
      {"a surrogate", "\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
      // The edges of the three-byte forms: the first that needs three
      // bytes and the overlong one below it; the last code point before
      // the surrogates, the last surrogate, the first after them.
      {"U+0800", "\xe0\xa0\x80", "\"\xe0\xa0\x80\""},
      {"an overlong form of three bytes", "\xe0\x9f\xbf",
       "\"\\u00e0\\u009f\\u00bf\""},
      {"U+D7FF", "\xed\x9f\xbf", "\"\xed\x9f\xbf\""},
      {"the last surrogate", "\xed\xbf\xbf", "\"\\u00ed\\u00bf\\u00bf\""},
      {"U+E000", "\xee\x80\x80", "\"\xee\x80\x80\""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(json_text(c.text), c.json) << c.name;
  }
}

// With --rate: late by more than a millisecond and a tenth of the round
// trips' p99; in any mode: nearly a whole processor used, or echoes read
// late (after they arrived) by as much, or where no arrival time is known,
// timed waits that woke as late. A rate not kept is the tool's only where
// its delay could have cost it that: a tenth of the p99 alone, which a
// fast echo's round trips on loopback always hold, would make a rate not
// kept the tool's, but is no caution by itself (these figures have no
// rate to judge).
TEST(BenchReport, SaysWhenTheFiguresArePartlyTheTools) {
  const struct {
    unsigned long long rate;
    double late_p99_us, latency_p99_us, cpu_share;
    bool limited, fell_behind;
    double read_late_p99_us;
    // Without arrival times, how late its timed waits woke instead.
    bool arrival_times;
  } cases[] = {
      {1000, 50, 1000, 0.1, false, false, -1, true},
      {1000, 150, 1000, 0.1, false, true, -1, true},
      {1000, 1200, 100000, 0.1, false, false, -1, true},
      {1000, 1100, 1100000, 0.1, false, false, -1, true},
      {1000, 200000, 1100000, 0.1, true, true, -1, true},
      {1000, 900, 100000, 0.1, false, false, -1, true},
      {0, 0, 1000, 0.5, false, false, -1, true},
      {0, 0, 1000, 0.95, true, true, -1, true},
      {1000, 10, 1000, 0.95, true, true, -1, true},
      {0, 0, 1000, 0.1, false, false, 900, true},
      {0, 0, 1000, 0.1, true, true, 1100, true},
      {0, 0, 20000, 0.1, false, false, 1900, true},
      {1000, 10, 1000, 0.1, true, true, 1100, true},
      {1000, 10, 100000, 0.1, false, false, 5000, true},
      {0, 0, 1000, 0.1, true, true, 1100, false},
      {0, 0, 1000, 0.1, false, false, 900, false},
      {1000, 10, 20000, 0.1, false, false, 1900, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/s, late " +
                 std::to_string(c.late_p99_us) + " us, p99 " +
                 std::to_string(c.latency_p99_us) + " us, processor " +
                 std::to_string(c.cpu_share) + ", read late " +
                 std::to_string(c.read_late_p99_us) + " us");
    options o;
    o.rate = c.rate;
    run_figures f;
    f.seconds = 2;
    f.client_cpu = 2 * c.cpu_share;
    f.arrival_times = c.arrival_times;
    (c.arrival_times ? f.receive_lag_p99_us : f.woke_late_p99_us) =
        c.read_late_p99_us;
    latency_histogram latencies, lateness;
    for (int i = 0; i < 100; i++) {
      latencies.record(c.latency_p99_us);
      if (c.rate != 0) {
        lateness.record(c.late_p99_us);
      }
    }
    EXPECT_EQ(tool_limited(o, f, {latencies, lateness}), c.limited);
    EXPECT_EQ(tool_fell_behind(o, f, {latencies, lateness}), c.fell_behind);
  }
}

// What print_report prints for figures made to order, on standard output.
std::string report_of(const options &o, const run_figures &f,
                      const latency_histogram &latencies,
                      const latency_histogram &lateness) {
  testing::internal::CaptureStdout();
  print_report(o, f, {latencies, lateness});
  return testing::internal::GetCapturedStdout();
}

// A rate not kept is put down in the report's words to whoever fell
// behind.
TEST(BenchReport, ARateNotKeptIsPutDownToWhoeverFellBehind) {
  const struct {
    double late_p99_us, latency_p99_us;
    const char *says;
  } cases[] = {
      {1100, 1100000, "asked 400 messages/s: the server fell behind"},
      {200000, 250000, "asked 400 messages/s: the tool fell behind"},
  };
  for (const auto &c : cases) {
    options o;
    o.rate = 400;
    run_figures f;
    f.seconds = 2;
    f.bytes = 400 * o.size;
    f.set_up_seconds = 0.01;
    latency_histogram latencies, lateness;
    for (int i = 0; i < 100; i++) {
      latencies.record(c.latency_p99_us);
      lateness.record(c.late_p99_us);
    }
    const std::string report = report_of(o, f, latencies, lateness);
    EXPECT_NE(report.find(c.says), std::string::npos) << report;
  }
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

// Three levels, each its own share: a figure read from the wrong rank or
// the wrong distribution lands on another level. (Below 1024 us the
// histogram keeps every microsecond.)
void record_levels(latency_histogram &h, double half, double most, double top) {
  for (int i = 0; i < 50; i++) {
    h.record(half);
  }
  for (int i = 0; i < 49; i++) {
    h.record(most);
  }
  h.record(top);
}

// Each figure of the JSON report from its own rank of its own
// distribution; null for what was not measured.
TEST(BenchReport, EachJsonFigureIsItsOwn) {
  options o;
  o.json = true;
  o.rate = 100;
  o.size = 100;
  run_figures f;
  f.seconds = 2;
  f.bytes = 100 * 100;
  latency_histogram latencies, lateness;
  record_levels(latencies, 100, 200, 900);
  record_levels(lateness, 20, 300, 700);
  const std::string timed = report_of(o, f, latencies, lateness);
  const struct {
    const char *key;
    double value;
  } figures[] = {
      {"p50_us", 100},
      {"p90_us", 200},
      {"p99_us", 200},
      {"p999_us", 900},
      {"p9999_us", 900},
      {"max_us", 900},
      {"schedule_late_p50_us", 20},
      {"schedule_late_p99_us", 300},
      {"schedule_late_max_us", 700},
      {"messages_per_s", 50},
  };
  for (const auto &c : figures) {
    EXPECT_NEAR(field(timed, c.key), c.value, 0.5) << c.key << ": " << timed;
  }
  EXPECT_EQ(field(timed, "connections_per_s"), -2) << timed;

  // A stream times nothing and keeps no schedule.
  o.mode = "stream";
  o.rate = 0;
  const latency_histogram none;
  const std::string stream = report_of(o, f, none, none);
  for (const char *key :
       {"p50_us", "p90_us", "p99_us", "p999_us", "p9999_us", "max_us",
        "schedule_late_p50_us", "schedule_late_p99_us", "schedule_late_max_us",
        "connections_per_s", "rate"}) {
    EXPECT_EQ(field(stream, key), -2) << key << ": " << stream;
  }
  EXPECT_NEAR(field(stream, "messages_per_s"), 50, 0.1) << stream;
}

// The text report prints "-" for a figure it did not measure, as the
// interval lines do, and the figure where it did.
TEST(BenchReport, TheTextSaysDashForWhatWasNotMeasured) {
  options o;
  o.rate = 100;
  o.size = 1000;
  run_figures f;
  f.seconds = 0.5;
  f.bytes = 300; // part of a message back, none complete
  const latency_histogram none;
  const std::string nothing = report_of(o, f, none, none);
  for (const char *line :
       {"pingpong 1 x 1000 B: - messages/s, - MB/s, errors 0\n",
        "latency from each message's due time: p50 - us, p90 - us, p99 - "
        "us, p99.9 - us, p99.99 - us, max - us\n",
        "sent late: p50 - us, p99 - us, max - us\n"}) {
    EXPECT_NE(nothing.find(line), std::string::npos) << line << nothing;
  }
  // Messages that left, none back: how late they left was measured.
  latency_histogram latencies, lateness;
  record_levels(lateness, 20, 300, 700);
  const std::string none_back = report_of(o, f, none, lateness);
  EXPECT_NE(none_back.find("\nsent late: p50 20 us, p99 300 us, max 700 us\n"),
            std::string::npos)
      << none_back;
  record_levels(latencies, 100, 200, 900);
  f.bytes = 100 * 1000;
  const std::string measured = report_of(o, f, latencies, lateness);
  for (const char *line :
       {"pingpong 1 x 1000 B: 200 messages/s, 0.2 MB/s, errors 0\n",
        "latency from each message's due time: p50 100 us, p90 200 us, p99 "
        "200 us, p99.9 900 us, p99.99 900 us, max 900 us\n",
        "sent late: p50 20 us, p99 300 us, max 700 us\n"}) {
    EXPECT_NE(measured.find(line), std::string::npos) << line << measured;
  }

  // A stream times no message, yet its rate is measured: the bytes back.
  o.mode = "stream";
  o.rate = 0;
  EXPECT_EQ(report_of(o, f, none, none),
            "stream 1 x 1000 B: 200 messages/s, 0.2 MB/s, errors 0\n");
}

// The text and the JSON report say the same thing: "-" in the text is
// null in JSON, a run that failed in its warm-up claims no rate in either,
// and what each line counts is counted right.
TEST(BenchReport, TextAndJsonSayTheSameThing) {
  const struct {
    const char *name;
    std::function<void(options &, run_figures &)> set;
    bool timed; // round trips were measured
    std::vector<std::string> lines;
    std::vector<std::pair<const char *, double>> json; // -2: null
  } cases[] = {
      {"pingpong, part of a message back",
       [](options &, run_figures &f) { f.bytes = 300; },
       false,
       {"pingpong 1 x 1000 B: - messages/s, - MB/s, errors 0\n"},
       {{"messages_per_s", -2}, {"mb_per_s", -2}, {"connections_per_s", -2}}},
      {"a stream with nothing back",
       [](options &o, run_figures &) { o.mode = "stream"; },
       false,
       {"stream 1 x 1000 B: - messages/s, - MB/s, errors 0\n"},
       {{"messages_per_s", -2}, {"mb_per_s", -2}}},
      {"failed in the warm-up, with --rate",
       [](options &o, run_figures &f) {
         o.rate = 100;
         f.seconds = 0;
         f.errors = 1;
         f.failed_in_warmup = true;
         f.first_error = "the server closed a connection";
       },
       false,
       {"pingpong 1 x 1000 B: - messages/s, - MB/s, errors 1\n",
        "asked 100 messages/s: nothing was measured, the run failed in its "
        "warm-up\n"},
       {{"messages_per_s", -2}, {"mb_per_s", -2}, {"seconds", 0}}},
      {"one message a second asked",
       [](options &o, run_figures &f) {
         o.rate = 1;
         f.bytes = 20000;
       },
       true,
       {"pingpong 1 x 1000 B: 4 messages/s, 0.0 MB/s, errors 0\n",
        "asked 1 message/s, kept\n"},
       {{"messages_per_s", 4}, {"rate", 1}}},
      {"connect mode's set-up: a trial connection",
       [](options &o, run_figures &f) {
         o.mode = "connect";
         o.connections = 4;
         f.bytes = 20000;
         f.set_up_seconds = 0.001;
         f.addresses = {{"127.0.0.1:7", 4, 2000, 0}};
       },
       true,
       {"connect 4 x 1000 B: 4 connections/s, 0.0 MB/s, errors 0\n",
        "set-up: 0.001 s (one trial connection), 4 connections to 1 "
        "address\n"},
       {{"connections_per_s", 4}, {"set_up_s", 0.001}}},
      {"connect mode, half a message back",
       [](options &o, run_figures &f) {
         o.mode = "connect";
         f.bytes = 500;
       },
       false,
       {"connect 1 x 1000 B: - connections/s, - MB/s, errors 0\n"},
       {{"connections_per_s", -2}, {"messages_per_s", -2}}},
      {"two addresses: what went to each, in messages",
       [](options &o, run_figures &f) {
         o.connections = 4;
         f.bytes = 5000;
         f.errors = 1;
         f.set_up_seconds = 0.001;
         f.addresses = {{"127.0.0.1:7", 2, 3000, 1}, {"[::1]:7", 2, 2000, 0}};
       },
       true,
       {"set-up: 0.001 s, 4 connections to 2 addresses\n",
        "\n  127.0.0.1:7: 2 connections, 3 messages, errors 1\n",
        "\n  [::1]:7: 2 connections, 2 messages, errors 0\n"},
       {{"messages", 3}, {"addresses_used", 2}}},
      {"two addresses, one of each at one",
       [](options &o, run_figures &f) {
         o.connections = 3;
         f.bytes = 3000;
         f.set_up_seconds = 0.001;
         f.addresses = {{"127.0.0.1:7", 2, 2000, 0}, {"[::1]:7", 1, 1000, 0}};
       },
       true,
       {"\n  127.0.0.1:7: 2 connections, 2 messages, errors 0\n",
        "\n  [::1]:7: 1 connection, 1 message, errors 0\n"},
       {{"addresses_used", 2}}},
      {"round trips that waited for the delayed acknowledgement",
       [](options &, run_figures &f) {
         f.bytes = 20000;
         f.delayed_ack_waits = 1;
       },
       true,
       {std::string(NAGLE_NOTE) + "\n"},
       {{"messages_per_s", 4}}},
      {"round trips ending at each echo's arrival: how late it was read",
       [](options &, run_figures &f) {
         f.bytes = 20000;
         f.set_up_seconds = 0.001;
         f.arrival_times = true;
         f.receive_lag_p50_us = 3;
         f.receive_lag_p99_us = 40;
         f.receive_lag_max_us = 500;
       },
       true,
       {"\nread late: p50 3 us, p99 40 us, max 500 us (round trips end when "
        "each echo arrived)\n"},
       {{"receive_lag_p50_us", 3},
        {"receive_lag_p99_us", 40},
        {"receive_lag_max_us", 500}}},
      {"round trips ending at the read: no arrival times on this system",
       [](options &, run_figures &f) {
         f.bytes = 20000;
         f.set_up_seconds = 0.001;
         f.woke_late_p99_us = 30;
         f.woke_late_max_us = 90;
       },
       true,
       {"\nround trips end at the read: this system gives no arrival times, "
        "so the tool's own delay in reading is in them; its timed waits woke "
        "late by p99 30 us, max 90 us\n"},
       {{"receive_lag_p99_us", -2},
        {"woke_late_p99_us", 30},
        {"woke_late_max_us", 90}}},
      {"round trips ending at the read: --arrival-times off",
       [](options &o, run_figures &f) {
         o.arrival_times = false;
         f.bytes = 20000;
         f.set_up_seconds = 0.001;
         f.woke_late_p99_us = 30;
         f.woke_late_max_us = 90;
       },
       true,
       {"\nround trips end at the read: as asked (--arrival-times off), so "
        "the tool's own delay in reading is in them; its timed waits woke "
        "late by p99 30 us, max 90 us\n"},
       {{"receive_lag_p99_us", -2},
        {"woke_late_p99_us", 30},
        {"woke_late_max_us", 90}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    options o;
    o.size = 1000;
    run_figures f;
    f.seconds = 5;
    c.set(o, f);
    latency_histogram latencies;
    if (c.timed) {
      latencies.record(100);
    }
    const latency_histogram none;
    const std::string text = report_of(o, f, latencies, none);
    for (const std::string &line : c.lines) {
      EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    EXPECT_EQ(text.find(NAGLE_NOTE) != std::string::npos,
              f.delayed_ack_waits > 0)
        << text;
    o.json = true;
    const std::string json = report_of(o, f, latencies, none);
    for (const auto &[key, value] : c.json) {
      EXPECT_NEAR(field(json, key), value, 1e-3) << key << ": " << json;
    }
    // true, false, or null where it cannot be told.
    const char *waits = f.delayed_ack_waits < 0    ? "null"
                        : f.delayed_ack_waits != 0 ? "true"
                                                   : "false";
    EXPECT_NE(json.find(std::string("\"waits_for_delayed_ack\": ") + waits),
              std::string::npos)
        << json;
  }
}

} // namespace
