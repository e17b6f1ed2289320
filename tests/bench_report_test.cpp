// echo_bench's report: JSON text that any parser reads, and the verdict on
// whether the figures are the tool's own.
#include <gtest/gtest.h>

#include "../echo_bench/bench_report.h"
#include "../echo_bench/json_text.h"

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
  };
  for (const auto &c : cases) {
    EXPECT_EQ(json_text(c.text), c.json) << c.name;
  }
}

// With --rate: late by more than a tenth of the round trips' p99, or by
// more than a millisecond; in any mode: nearly a whole processor used.
TEST(BenchReport, SaysWhenTheFiguresArePartlyTheTools) {
  const struct {
    unsigned long long rate;
    double late_p99_us, latency_p99_us, cpu_share;
    bool limited;
  } cases[] = {
      {1000, 50, 1000, 0.1, false},    {1000, 150, 1000, 0.1, true},
      {1000, 1200, 100000, 0.1, true}, {1000, 900, 100000, 0.1, false},
      {0, 0, 1000, 0.5, false},        {0, 0, 1000, 0.95, true},
      {1000, 10, 1000, 0.95, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/s, late " +
                 std::to_string(c.late_p99_us) + " us, p99 " +
                 std::to_string(c.latency_p99_us) + " us, processor " +
                 std::to_string(c.cpu_share));
    options o;
    o.rate = c.rate;
    run_figures f;
    f.seconds = 2;
    f.client_cpu = 2 * c.cpu_share;
    latency_histogram latencies, lateness;
    for (int i = 0; i < 100; i++) {
      latencies.record(c.latency_p99_us);
      if (c.rate != 0) {
        lateness.record(c.late_p99_us);
      }
    }
    EXPECT_EQ(tool_limited(o, f, {latencies, lateness}), c.limited);
  }
}

} // namespace
