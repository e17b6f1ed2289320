// When the measured time starts: after the warm-up, and with --align S on
// the next multiple of S seconds of the wall clock (since the epoch), which
// every run computes alike, so that runs on several machines or pods,
// started seconds apart, measure the same seconds and their logs merge
// into whole intervals.
#ifndef BENCH_ALIGNED_START_H
#define BENCH_ALIGNED_START_H

#include "clock.h"

// after_warmup: when the warm-up ends; align: S, or 0 for no alignment.
clock_type::time_point measured_time_start(clock_type::time_point after_warmup,
                                           double align);

#endif
