// Round-trip times kept in fixed memory, however long and fast the run:
// a log-bucketed histogram (the HdrHistogram scheme) of whole microseconds
// from 1 µs to an hour, to three significant digits. Each power of two is
// split into 1024 steps, so a value read back is within 0.1 % of the one
// recorded; recording is an index and an increment, with no allocation.
#ifndef BENCH_LATENCY_HISTOGRAM_H
#define BENCH_LATENCY_HISTOGRAM_H

#include <cstdint>
#include <cstdio>
#include <vector>

class latency_histogram {
public:
  // The longest value kept, in microseconds: an hour, the longest run.
  static constexpr uint64_t HIGHEST = 3600ull * 1000 * 1000;
  // In HdrHistogram's terms: the lowest discernible value and the
  // significant digits kept, for which its counts array is this one's.
  static constexpr uint64_t LOWEST = 1;
  static constexpr int SIGNIFICANT_DIGITS = 3;

  latency_histogram();

  // Records one value, in microseconds; below 1 counts as 1, above
  // HIGHEST as HIGHEST.
  void record(double microseconds);

  uint64_t count() const { return total_; }
  // Empties it, keeping its memory.
  void clear();
  // The counts, step by step, as HdrHistogram lays them out for LOWEST,
  // HIGHEST and SIGNIFICANT_DIGITS (hlog_codec.h writes and reads them).
  const std::vector<uint64_t> &counts() const { return counts_; }
  // Adds n values of step index (below counts().size()).
  void add_at(size_t index, uint64_t n);
  void add(const latency_histogram &other);
  // The value below which the given percent (0 to 100) of the recorded
  // values lie, as the highest value its step holds; 0 when empty.
  double at_percentile(double percent) const;
  double max() const;
  double mean() const;
  double standard_deviation() const;

  // The whole distribution in HdrHistogram's classic percentile text
  // (Value, Percentile, TotalCount, 1/(1-Percentile)), values in
  // microseconds, which HdrHistogram's plotters read.
  void print_percentiles(FILE *out) const;

private:
  size_t index_of(uint64_t value) const;
  uint64_t value_at(size_t index) const;
  uint64_t highest_equivalent(size_t index) const;

  std::vector<uint64_t> counts_; // sized once, at construction
  uint64_t total_ = 0;
};

#endif
