// echo_bench's reader over interval logs that HdrHistogram's Java reference
// wrote (tests/echo_bench/fixtures/hlog, remade by WriteReferenceLogs.java
// there): our own round trips cannot show a fault that our writer and our
// reader share, so each interval's times and tag, and every figure the
// reference's own counting found in it, must come out of our reader to
// the count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hlog/hlog_codec.h"
#include "hlog/hlog_reader.h"
#include "measure/latency_histogram.h"

namespace {

// Each name is the stem of two files, the .hlog the reader is given and the .expected with the
// reference's figures; the second text only explains a failure.
const struct {
  const char *name;
  const char *what;
} FIXTURES[] = {
    {"edges", "the layout's edges, an empty interval, counts past 32 bits "
              "and one past 2^62 (nine LEB128 bytes, the last one whole), a "
              "short last interval"},
    {"spread", "values from 1 us to the hour, and every step of the layout"},
    {"base_time", "a BaseTime before the StartTime, and tagged lateness "
                  "beside each interval's round trips"},
    {"absolute_times", "a StartTime and no BaseTime, the intervals' times "
                       "since the epoch, as the writer's default has them"},
};

// What the reference found in one histogram.
struct figures {
  int totals_read = 0; // of total, max and steps: a block is whole with 3
  uint64_t total = 0;
  uint64_t max = 0;
  uint64_t steps = 0;                                // those with a count
  std::vector<std::pair<uint64_t, uint64_t>> counts; // value, its step's
  std::vector<std::pair<double, uint64_t>> percentiles;
};

// One interval block of the .expected file: its times in whole milliseconds, whether it was tagged
// as lateness, and the figures on the lines after it.
struct expected_interval {
  long long start_ms = 0;
  long long length_ms = 0;
  bool late = false;
  figures in;
};

// The start time begins at -1 so that a file without one is told from a log that starts at 0.
struct expected_log {
  long long start_time_ms = -1;
  size_t intervals = 0; // as the file says, against a file cut short
  std::vector<expected_interval> each;
  figures latencies, lateness;
};

std::string fixture(const std::string &name) {
  return std::string(HLOG_REFERENCE_LOGS_DIR) + "/" + name;
}

// An empty interval passes too, with a total of 0, but it still needs its three totals and at
// least one count line and one percentile line.
bool whole(const figures &f) {
  return f.totals_read == 3 && !f.counts.empty() && !f.percentiles.empty();
}

// Reads a line at a time, its first word saying what follows. An interval or whole line opens a
// block, and the figure lines after it fill that block until the next one opens. The first line
// that cannot be read ends the reading with why set, and log is then left partly filled.
bool read_expected(const std::string &path, expected_log &log,
                   std::string &why) {
  std::ifstream in(path);
  if (!in) {
    why = path + ": cannot be read";
    return false;
  }
  // The block that figure lines go to, null until one is opened.
  figures *current = nullptr;
  std::string line;
  // Blank lines and comments are counted as well, so the number in why is the line's place in the
  // file.
  for (int number = 1; std::getline(in, line); number++) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream words(line);
    std::string key;
    words >> key;
    bool read = true;
    if (key == "start_time_ms") {
      read = static_cast<bool>(words >> log.start_time_ms);
    } else if (key == "intervals") {
      read = static_cast<bool>(words >> log.intervals);
    } else if (key == "interval") {
      expected_interval interval;
      std::string tag;
      read = static_cast<bool>(words >> interval.start_ms >>
                               interval.length_ms >> tag);
      // Any other tag is taken as round trips, but some word must be there or the line is refused.
      interval.late = tag == "sent-late";
      log.each.push_back(interval);
      // Taken anew after each push_back, which may move the intervals and leave an earlier pointer
      // dangling.
      current = &log.each.back().in;
    } else if (key == "whole") {
      std::string which;
      read = static_cast<bool>(words >> which);
      // An unknown name leaves no block open, so the next figure line is refused.
      current = which == "latencies"  ? &log.latencies
                : which == "lateness" ? &log.lateness
                                      : nullptr;
    } else if (current == nullptr) {
      // Comes before the figure keys because they all write through current: a total ahead of any
      // block is refused here.
      read = false;
    } else if (key == "total" || key == "max" || key == "steps") {
      uint64_t &field = key == "total" ? current->total
                        : key == "max" ? current->max
                                       : current->steps;
      read = static_cast<bool>(words >> field);
      current->totals_read++;
    } else if (key == "count") {
      std::pair<uint64_t, uint64_t> count;
      read = static_cast<bool>(words >> count.first >> count.second);
      current->counts.push_back(count);
    } else if (key == "percentile") {
      std::pair<double, uint64_t> percentile;
      read = static_cast<bool>(words >> percentile.first >> percentile.second);
      current->percentiles.push_back(percentile);
    } else {
      read = false;
    }
    // Nothing but blanks may follow the last field: "total 5 7" leaves the 7 unread and is
    // refused.
    if (!read || !(words >> std::ws).eof()) {
      why = path + ":" + std::to_string(number) + ": cannot be read: " + line;
      return false;
    }
  }
  const bool each_whole =
      std::all_of(log.each.begin(), log.each.end(),
                  [](const expected_interval &i) { return whole(i.in); });
  // The count the file declares catches a missing block: with "intervals 3" and two interval
  // blocks, both whole, the file is still refused.
  if (log.start_time_ms < 0 || log.each.empty() ||
      log.each.size() != log.intervals || !each_whole ||
      !whole(log.latencies) || !whole(log.lateness)) {
    why = path + ": a figure is missing";
    return false;
  }
  return true;
}

// The step value falls in, found by recording it: the histogram keeps its
// own layout to itself.
size_t step_of(uint64_t value) {
  // The only count in a fresh histogram is the 1 just recorded, so its index is the step. Values
  // of one step give the same index. The value must be one that record counts, or the index would
  // be one past the end.
  latency_histogram one;
  one.record((double)value);
  const std::vector<uint64_t> &counts = one.counts();
  return (size_t)(std::find(counts.begin(), counts.end(), 1u) - counts.begin());
}

void expect_figures(const latency_histogram &h, const figures &want) {
  EXPECT_EQ(h.count(), want.total);
  // Compared exactly: whole microseconds up to an hour, 3.6e9, fit a double without rounding.
  EXPECT_EQ(h.max(), (double)want.max);
  const std::vector<uint64_t> &counts = h.counts();
  // The steps in use are all steps less those at zero. The counts below look only at the values
  // listed, so this is what shows a count strayed into a step not listed.
  EXPECT_EQ((uint64_t)(counts.size() -
                       (size_t)std::count(counts.begin(), counts.end(), 0u)),
            want.steps);
  // The expected number is that of the whole step the value falls in, not of the value alone.
  for (const auto &count : want.counts) {
    EXPECT_EQ(counts[step_of(count.first)], count.second)
        << "the count at " << count.first << " us";
  }
  for (const auto &percentile : want.percentiles) {
    EXPECT_EQ(h.at_percentile(percentile.first), (double)percentile.second)
        << "at " << percentile.first << " %";
  }
}

// Rounded, not cut: a product that comes out as 1000.9999 must give 1001, where a cast would give
// 1000.
long long milliseconds(double seconds) { return std::llround(seconds * 1000); }

// A fixture's log as our reader reads it, and the reference's figures.
void read_fixture(const std::string &name, hlog_log &log,
                  expected_log &expected) {
  std::string why;
  ASSERT_TRUE(read_hlog(fixture(name + ".hlog"), log, why)) << why;
  ASSERT_TRUE(read_expected(fixture(name + ".expected"), expected, why)) << why;
}

TEST(HlogReferenceLogs, EachIntervalHasTheReferencesTimesTagAndCounts) {
  for (const auto &f : FIXTURES) {
    SCOPED_TRACE(std::string(f.name) + ".hlog: " + f.what);
    hlog_log log;
    expected_log expected;
    // An ASSERT inside read_fixture returns only from read_fixture; this check ends the test as
    // well, before half-read figures are compared.
    ASSERT_NO_FATAL_FAILURE(read_fixture(f.name, log, expected));
    ASSERT_TRUE(log.started);
    EXPECT_EQ(milliseconds(log.start), expected.start_time_ms);
    // Must stop the test, since the loop indexes the log's intervals by the expected ones' count.
    ASSERT_EQ(log.intervals.size(), expected.each.size());
    for (size_t i = 0; i < expected.each.size(); i++) {
      SCOPED_TRACE("interval " + std::to_string(i + 1));
      const hlog_interval &got = log.intervals[i];
      const expected_interval &want = expected.each[i];
      EXPECT_EQ(milliseconds(got.start), want.start_ms);
      EXPECT_EQ(milliseconds(got.length), want.length_ms);
      EXPECT_EQ(got.late, want.late);
      latency_histogram h;
      std::string why;
      // The reader hands over an interval's histogram still encoded, so this test puts the decoder
      // to the reference's own text too.
      ASSERT_TRUE(hlog_decode(got.histogram, h, why)) << why;
      expect_figures(h, want.in);
    }
  }
}

// Here the sums are those read_hlog made while reading, round trips and lateness apart, so an
// interval added to the wrong one of the two shows in both.
TEST(HlogReferenceLogs, TheWholeLogIsTheReferencesSumOfItsIntervals) {
  for (const auto &f : FIXTURES) {
    SCOPED_TRACE(std::string(f.name) + ".hlog: " + f.what);
    hlog_log log;
    expected_log expected;
    ASSERT_NO_FATAL_FAILURE(read_fixture(f.name, log, expected));
    {
      SCOPED_TRACE("round trips");
      expect_figures(log.latencies, expected.latencies);
    }
    {
      SCOPED_TRACE("lateness");
      expect_figures(log.lateness, expected.lateness);
    }
  }
}

// A log added beside the others is checked only once it has its row.
TEST(HlogReferenceLogs, EveryLogOfTheFolderIsInTheTable) {
  // Sets, as the folder is listed in no fixed order. Being equal works both ways: a log without a
  // row fails, and so does a row without its log.
  std::set<std::string> logs;
  for (const auto &entry :
       std::filesystem::directory_iterator(HLOG_REFERENCE_LOGS_DIR)) {
    if (entry.path().extension() == ".hlog") {
      logs.insert(entry.path().stem().string());
    }
  }
  std::set<std::string> table;
  for (const auto &f : FIXTURES) {
    table.insert(f.name);
  }
  EXPECT_EQ(logs, table);
}

} // namespace
