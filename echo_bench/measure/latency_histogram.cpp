/*
 * Maps each value to a step in one flat array of counts, and answers percentiles, maximum, mean
 * and deviation by walking that array. index_of finds the step of a value, value_at gives back the
 * step's lowest value and highest_equivalent its highest. Percentiles and the maximum report the
 * highest value, mean and deviation use the lowest. total_ must stay the sum of the counts, since
 * ranks and percentages are reckoned from it, so whatever changes counts_ changes total_ too.
 */
#include "measure/latency_histogram.h"

#include <algorithm>
#include <cmath>

namespace {

// 2048 steps cover 0 to 2047 µs exactly; each further power of two takes
// the upper 1024 of them, each step 2^bucket µs wide.
const unsigned HALF_MAGNITUDE = 10;
const uint64_t HALF_COUNT = 1u << HALF_MAGNITUDE; // 1024
const uint64_t SUB_MASK = 2 * HALF_COUNT - 1;     // 2047
// Buckets until 2048 << (buckets - 1) passes an hour in microseconds.
const unsigned BUCKETS = 22;
// Bucket 0 takes 2048 counts and the other 21 take 1024 each: 23552 in all.
const size_t LENGTH = (BUCKETS + 1) * HALF_COUNT;

unsigned bucket_of(uint64_t value) {
  // The position of the highest bit of value, at least that of 2047.
  unsigned highest = 63;
  // Setting the low 11 bits puts everything up to 2047 in bucket 0, and ends the loop even for 0.
  // For 5000 the highest bit is 12, so the bucket is 2.
  const uint64_t v = value | SUB_MASK;
  while ((v >> highest) == 0) {
    highest--;
  }
  return highest + 1 - (HALF_MAGNITUDE + 1);
}

} // namespace

latency_histogram::latency_histogram() : counts_(LENGTH, 0) {}

void latency_histogram::clear() {
  std::fill(counts_.begin(), counts_.end(), 0);
  total_ = 0;
}

void latency_histogram::add_at(size_t index, uint64_t n) {
  counts_[index] += n;
  total_ += n;
}

// Every histogram has LENGTH counts, so equal indexes mean equal steps.
void latency_histogram::add(const latency_histogram &other) {
  for (size_t i = 0; i < counts_.size(); i++) {
    counts_[i] += other.counts_[i];
  }
  total_ += other.total_;
}

// Above bucket 0, sub lies in 1024 to 2047, hence the HALF_COUNT taken off. For 5000, bucket 2 and
// sub 1250 give 3072 + 1250 - 1024 = 3298. In bucket 0 the index is the value itself.
size_t latency_histogram::index_of(uint64_t value) const {
  const unsigned bucket = bucket_of(value);
  const uint64_t sub = value >> bucket;
  return (size_t)(((uint64_t)bucket + 1) << HALF_MAGNITUDE) + sub - HALF_COUNT;
}

// Undoes index_of: 3298 has 3 above the low ten bits and 226 in them, so sub is 1250, the bucket 2
// and the value 5000. It reads no count, so an index one past the last is fine too.
uint64_t latency_histogram::value_at(size_t index) const {
  unsigned bucket = (unsigned)(index >> HALF_MAGNITUDE);
  uint64_t sub = (index & (HALF_COUNT - 1)) + HALF_COUNT;
  if (bucket == 0) { // the first 2048 values, one a step
    sub -= HALF_COUNT;
  } else {
    bucket--;
  }
  return sub << bucket;
}

uint64_t latency_histogram::highest_equivalent(size_t index) const {
  // The steps follow one another without a gap.
  return value_at(index + 1) - 1;
}

void latency_histogram::record(double microseconds) {
  // Compared before the cast, so that a negative time becomes 1 and not a huge unsigned number.
  uint64_t value = microseconds < 1 ? 1 : (uint64_t)std::llround(microseconds);
  // A larger value could give an index past the end of counts_.
  if (value > HIGHEST) {
    value = HIGHEST;
  }
  counts_[index_of(value)]++;
  total_++;
}

double latency_histogram::at_percentile(double percent) const {
  if (total_ == 0) {
    return 0;
  }
  // The rank is rounded up: the 99th percentile of 250 values is the 248th (247.5). For 0 percent
  // it is raised to 1, the lowest value recorded.
  const double wanted = std::ceil(percent / 100 * (double)total_);
  const uint64_t rank = wanted < 1 ? 1 : (uint64_t)wanted;
  uint64_t seen = 0;
  for (size_t i = 0; i < counts_.size(); i++) {
    seen += counts_[i];
    if (seen >= rank) {
      return (double)highest_equivalent(i);
    }
  }
  return max();
}

double latency_histogram::max() const {
  // The index is unsigned, so it is tested before it is decremented.
  for (size_t i = counts_.size(); i-- > 0;) {
    if (counts_[i] != 0) {
      return (double)highest_equivalent(i);
    }
  }
  return 0;
}

double latency_histogram::mean() const {
  double sum = 0;
  for (size_t i = 0; i < counts_.size(); i++) {
    sum += (double)counts_[i] * (double)value_at(i);
  }
  return total_ == 0 ? 0 : sum / (double)total_;
}

// Divides by the full count, not by one less, so a single value gives 0.
double latency_histogram::standard_deviation() const {
  const double average = mean();
  double sum = 0;
  for (size_t i = 0; i < counts_.size(); i++) {
    const double off = (double)value_at(i) - average;
    sum += (double)counts_[i] * off * off;
  }
  return total_ == 0 ? 0 : std::sqrt(sum / (double)total_);
}

// As HdrHistogram's percentile iterator: five lines for each halving of
// the distance to 100 %, each at the highest value of the step reached.
void latency_histogram::print_percentiles(FILE *out) const {
  (void)std::fprintf(out, "%12s %14s %10s %14s\n\n", "Value", "Percentile",
                     "TotalCount", "1/(1-Percentile)");
  const int TICKS_PER_HALF_DISTANCE = 5;
  double next = 0;
  uint64_t seen = 0;
  for (size_t i = 0; i < counts_.size() && seen < total_; i++) {
    if (counts_[i] == 0) {
      continue;
    }
    seen += counts_[i];
    const double reached = 100.0 * (double)seen / (double)total_;
    // At the last step one line, then the 100 % line.
    for (bool last = seen == total_; next <= reached;) {
      (void)std::fprintf(out, "%12.3f %2.12f %10llu %14.2f\n",
                         (double)highest_equivalent(i), next / 100,
                         (unsigned long long)seen, 1 / (1 - next / 100));
      // From 0 this is 2, so ticks are 10 apart up to 50; there it becomes 4 and they are 5 apart
      // up to 75, then 2.5.
      const double half_distance =
          std::pow(2, std::floor(std::log2(100 / (100 - next))) + 1);
      next += 100 / (TICKS_PER_HALF_DISTANCE * half_distance);
      if (last) {
        break;
      }
    }
  }
  if (total_ > 0) {
    (void)std::fprintf(out, "%12.3f %2.12f %10llu %14s\n", max(), 1.0,
                       (unsigned long long)total_, "inf");
  }
  (void)std::fprintf(out, "#[Mean    = %12.3f, StdDeviation   = %12.3f]\n",
                     mean(), standard_deviation());
  (void)std::fprintf(out, "#[Max     = %12.3f, Total count    = %12llu]\n",
                     max(), (unsigned long long)total_);
  (void)std::fprintf(out, "#[Buckets = %12u, SubBuckets     = %12u]\n", BUCKETS,
                     (unsigned)SUB_MASK + 1);
}
