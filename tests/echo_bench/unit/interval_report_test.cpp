// echo_bench's interval lines for figures made to order: an interval in
// which no message completed has no latency to show, and says so ("-" in
// text, null in JSON) rather than a 0 that a reader or the plotter would
// take for a measured one.
#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "measure/interval_report.h"

namespace {

// Half of the samples at 100 us, most of the rest at 200, one at 900: a
// figure read from the wrong rank lands on another level.
void record_levels(interval_report &r) {
  for (int i = 0; i < 50; i++) {
    r.record(100);
  }
  for (int i = 0; i < 49; i++) {
    r.record(200);
  }
  r.record(900);
}

// Three intervals of half a second: the first with bytes back but no
// message complete, the second timed, the third cut short by the run's
// first error with nothing complete (too few for a rate).
std::string lines_of(bool json) {
  options o;
  o.interval = 0.5;
  o.size = 1000;
  o.json = json;
  const clock_type::time_point from = clock_type::now();
  interval_report r(o, from, from + seconds(1.5));
  testing::internal::CaptureStdout();
  r.add_bytes(15500);
  r.print_due(from + seconds(0.5));
  record_levels(r);
  r.add_bytes(100 * 1000);
  r.print_due(from + seconds(1));
  r.fail(from + seconds(1.25));
  return testing::internal::GetCapturedStdout();
}

TEST(IntervalReport, AnIntervalWithNoMessageCompleteShowsNoLatency) {
  const struct {
    bool json;
    const char *lines;
  } cases[] = {
      {false,
       "0-0.5 s: 31 messages/s, 0.0 MB/s, p50 - us, p99 - us, max - us, "
       "errors 0\n"
       "0.5-1 s: 200 messages/s, 0.2 MB/s, p50 100 us, p99 200 us, max 900 "
       "us, errors 0\n"
       "1-1.25 s: - messages/s, - MB/s, p50 - us, p99 - us, max - us, "
       "errors 1\n"},
      {true,
       "{\"interval\": [0.000, 0.500], \"messages_per_s\": 31.0, \"mb_per_s\": "
       "0.03, \"p50_us\": null, \"p99_us\": null, \"max_us\": null, "
       "\"errors\": 0}\n"
       "{\"interval\": [0.500, 1.000], \"messages_per_s\": 200.0, "
       "\"mb_per_s\": 0.20, \"p50_us\": 100.0, \"p99_us\": 200.0, \"max_us\": "
       "900.0, \"errors\": 0}\n"
       "{\"interval\": [1.000, 1.250], \"messages_per_s\": null, \"mb_per_s\": "
       "null, \"p50_us\": null, \"p99_us\": null, \"max_us\": null, "
       "\"errors\": 1}\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(lines_of(c.json), c.lines) << (c.json ? "json" : "text");
  }
}

} // namespace
