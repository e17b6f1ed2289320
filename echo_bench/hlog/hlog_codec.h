// One histogram of an interval log (.hlog) as its line carries it:
// HdrHistogram's V2 encoding (a header, then the counts as zig-zag LEB128,
// a run of empty steps as one negative number), compressed with zlib and
// written in base64, so that any HdrHistogram reader decodes it.
#ifndef BENCH_HLOG_CODEC_H
#define BENCH_HLOG_CODEC_H

#include <string>

#include "measure/latency_histogram.h"

// The histogram as a .hlog line's last field ("HISTF...").
std::string hlog_encode(const latency_histogram &h);

// Adds the histogram that text encodes to into; false, with why saying
// what is wrong and into unchanged, when text is not one, or one of a
// layout other than latency_histogram's (another lowest value, precision
// or conversion ratio, or values past its highest).
bool hlog_decode(const std::string &text, latency_histogram &into,
                 std::string &why);

#endif
