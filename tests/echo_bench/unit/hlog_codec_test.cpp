// echo_bench's interval logs' histogram encoding, read back the same and
// refused when it is another's (the logs of runs: ../runs/hlog_test.cpp).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hlog/hlog_codec.h"
#include "hlog_samples.h"
#include "measure/latency_histogram.h"
#include "platform/bench_platform.h"

namespace {

// Decoding goes into an empty histogram and the counts are compared step by step, so a count put
// one step too far fails even where the totals agree.
TEST(HlogCodec, AHistogramDecodesToTheSameCounts) {
  const std::vector<std::vector<std::pair<double, int>>> cases = {
      {},                                   // empty
      {{1, 1}},                             // the lowest step
      {{2047, 1}, {2048, 1}, {4095, 3}},    // either side of the first halving
      {{5, 20000}, {100, 300}, {101, 127}}, // counts of one to three bytes
      {{1e6, 1}, {(double)latency_histogram::HIGHEST, 2}}, // past runs of
                                                           // empty steps
  };
  for (const auto &values : cases) {
    const latency_histogram h = histogram_of(values);
    const std::string text = hlog_encode(h);
    EXPECT_EQ(text.rfind("HISTF", 0), 0u) << text;
    latency_histogram back;
    std::string why;
    ASSERT_TRUE(hlog_decode(text, back, why)) << why;
    EXPECT_EQ(back.counts(), h.counts());
    EXPECT_EQ(back.count(), h.count());
  }
}

// Each row after the first alters one part of a good encoding. The outer bytes are changed in
// wrapped, where base64 is already undone; the inner ones are changed by the lambdas, through
// reencoded.
TEST(HlogCodec, AnotherEncodingOrLayoutIsRefused) {
  const latency_histogram h = histogram_of({{10, 5}, {3000, 2}});
  const std::string good = hlog_encode(h);
  std::string wrapped;
  ASSERT_TRUE(base64_decode(good, wrapped));
  const struct {
    const char *what;
    std::string text;
  } cases[] = {
      {"not base64", "HISTF@@@"},
      {"cut short", good.substr(0, good.size() - 8)},
      {"V1's compressed cookie",
       base64_encode(std::string("\x1c\x84\x93\x02", 4) + wrapped.substr(4))},
      {"a corrupt compressed stream",
       base64_encode(wrapped.substr(0, 12) + "\x55\x55" + wrapped.substr(14))},
      {"the inner cookie", reencoded(h, [](std::string &b) { b[3] = '\x12'; })},
      {"two significant digits",
       reencoded(h, [](std::string &b) { b[15] = 2; })},
      {"a lowest value of 1000 (milliseconds of nanoseconds)",
       reencoded(h, [](std::string &b) { b[22] = 0x03, b[23] = '\xe8'; })},
      {"a conversion ratio of 0.001",
       reencoded(h,
                 [](std::string &b) {
                   const double ratio = 0.001;
                   uint64_t bits = 0;
                   std::memcpy(&bits, &ratio, 8);
                   // The highest byte goes first, to b[32], and the lowest to b[39]. Shifting
                   // gives that order whatever the byte order of the machine.
                   for (int i = 0; i < 8; i++) {
                     b[32 + i] = (char)(uint8_t)(bits >> (56 - 8 * i));
                   }
                 })},
      {"values past an hour",
       reencoded(h,
                 [](std::string &b) {
                   // As zigzag LEB128, ff ff 0f is 262143, which stands for -131072: that many
                   // empty steps are skipped. The 02 after it is a count of 1.
                   b += "\xff\xff\x0f\x02"; // a run of many empty steps, 1
                   // The length leaves out the 40 bytes of header. Only its lowest byte is
                   // written, so the counts must stay under 256 bytes, as these few do.
                   b[7] = (char)(uint8_t)(b.size() - 40);
                 })},
  };
  for (const auto &c : cases) {
    // One value is in it beforehand, so a decoder that cleared or added to it before refusing
    // would leave a count other than 1.
    latency_histogram into = histogram_of({{7, 1}});
    std::string why;
    EXPECT_FALSE(hlog_decode(c.text, into, why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
    EXPECT_EQ(into.count(), 1u) << c.what << ": changed before it was refused";
  }
}

} // namespace
