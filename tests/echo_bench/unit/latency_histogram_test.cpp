// The histogram that holds echo_bench's round trips: what it reads back
// must be within 0.1 % of what was recorded, whatever the scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "measure/latency_histogram.h"

namespace {

// Within 0.1 % of the exact value, as the histogram promises.
void expect_close(double got, double exact) {
  EXPECT_LE(got, exact * 1.001 + 0.5) << exact;
  EXPECT_GE(got, exact * 0.999 - 0.5) << exact;
}

TEST(LatencyHistogram, PercentilesOfKnownSamples) {
  const struct {
    const char *name;
    double first, step; // the samples: first, first + step, ... (10,000)
  } cases[] = {
      {"small, exact", 1, 0.1},  {"tens of µs", 10, 0.01},
      {"milliseconds", 1000, 1}, {"seconds", 1e6, 100},
      {"long stalls", 1e8, 1e5}, {"from 1 µs to 10 s", 1, 1000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    latency_histogram h;
    const int n = 10000;
    for (int i = 0; i < n; i++) {
      h.record(c.first + c.step * i);
    }
    EXPECT_EQ(h.count(), (uint64_t)n);
    for (const double percent : {50.0, 90.0, 99.0, 99.9, 99.99}) {
      // The sample at that rank, rounded to whole µs as recorded.
      const int rank = (int)std::ceil(percent / 100 * n) - 1;
      expect_close(h.at_percentile(percent),
                   std::max(1.0, std::round(c.first + c.step * rank)));
    }
    expect_close(h.max(), std::round(c.first + c.step * (n - 1)));
  }
}

TEST(LatencyHistogram, EdgesOfTheRange) {
  latency_histogram h;
  EXPECT_EQ(h.at_percentile(50), 0);
  EXPECT_EQ(h.max(), 0);
  h.record(0.2);    // below 1 µs: 1
  h.record(7200e6); // two hours: an hour
  EXPECT_EQ(h.at_percentile(50), 1);
  expect_close(h.max(), (double)latency_histogram::HIGHEST);
}

// A value is read back as the top of its step, never below what was
// recorded: max is at least every value and every percentile.
TEST(LatencyHistogram, MaxIsNeverBelowWhatWasRecorded) {
  for (const double top : {2047.0, 2049.0, 3001.0, 1e6 + 500, 3.7e9}) {
    SCOPED_TRACE(top);
    latency_histogram h;
    for (int i = 0; i < 9999; i++) {
      h.record(100);
    }
    h.record(top);
    EXPECT_GE(h.max(), std::min(top, (double)latency_histogram::HIGHEST));
    EXPECT_GE(h.max(), h.at_percentile(99.99));
    EXPECT_EQ(h.max(), h.at_percentile(100));
  }
}

// HdrHistogram's classic text: a header, lines of rising values and
// percentiles ending at 1.0, and the summary the plotters read.
TEST(LatencyHistogram, PrintsTheClassicPercentileText) {
  latency_histogram h;
  for (int i = 1; i <= 1000; i++) {
    h.record(i);
  }
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  h.print_percentiles(out);
  std::fclose(out);
  const std::string printed(text, size);
  std::free(text);
  EXPECT_EQ(printed.find("       Value     Percentile TotalCount "
                         "1/(1-Percentile)\n\n"),
            0u)
      << printed;
  double last_value = 0, last_percentile = -1, value = 0, percentile = 0;
  unsigned long long count = 0, last_count = 0;
  int lines = 0;
  for (size_t at = printed.find("\n\n") + 2; at < printed.size();) {
    const size_t end = printed.find('\n', at);
    const std::string line = printed.substr(at, end - at);
    at = end + 1;
    if (line[0] == '#') {
      break;
    }
    char inverse[32] = "";
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf %lf %llu %31s", &value,
                          &percentile, &count, inverse),
              4)
        << line;
    EXPECT_GE(value, last_value) << line;
    // Running totals: all the values up to this one, at least the share
    // its percentile names.
    EXPECT_GE(count, last_count) << line;
    EXPECT_GE((double)count, percentile * 1000 - 1e-6) << line;
    EXPECT_EQ((unsigned long long)value, count) << "1 to 1000 once each";
    if (percentile < 1) {
      EXPECT_NEAR(std::atof(inverse), 1 / (1 - percentile),
                  0.01 / (1 - percentile))
          << line;
    } else {
      EXPECT_STREQ(inverse, "inf");
    }
    last_count = count;
    EXPECT_GT(percentile, last_percentile) << line;
    last_value = value;
    last_percentile = percentile;
    lines++;
  }
  EXPECT_GT(lines, 20);
  EXPECT_EQ(percentile, 1.0);
  EXPECT_EQ(count, 1000u);
  EXPECT_EQ(value, 1000);
  EXPECT_NE(printed.find("#[Max     =     1000.000, Total count    =         "
                         "1000]\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("#[Buckets = "), std::string::npos);
}

} // namespace
