// Histograms made for echo_bench's interval log tests, and their encoding
// edited as another writer's would be: for the codec's own tests and for
// the logs that runs must refuse.
#ifndef TESTS_HLOG_SAMPLES_H
#define TESTS_HLOG_SAMPLES_H

#include <string>
#include <utility>
#include <vector>

#include "measure/latency_histogram.h"

// A histogram holding each value its count of times.
latency_histogram histogram_of(const std::vector<std::pair<double, int>> &v);

// The encoding of h with its uncompressed bytes changed by edit, wrapped
// and written again as HdrHistogram does.
std::string reencoded(const latency_histogram &h,
                      void (*edit)(std::string &plain));

#endif
