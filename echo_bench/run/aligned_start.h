// When the measured time starts. After the warm-up, and with --align S on
// the next multiple of S seconds of the wall clock (since the epoch), which
// every run computes alike, so that runs on several machines or pods,
// started seconds apart, measure the same seconds and their logs merge
// into whole intervals. A process of echo_bench --processes (its parent
// puts ECHO_BENCH_PARENT=1 in its environment) says instead when its
// connections are made ("#[echo_bench ready]", on standard output) and
// starts when its parent says, at the wall-clock time the parent gives all
// of them ("start SECONDS_SINCE_THE_EPOCH", on standard input): their
// measured times are the same seconds, however far apart they started.
#ifndef BENCH_ALIGNED_START_H
#define BENCH_ALIGNED_START_H

#include <string>

#include "platform/clock.h"

extern const char READY_LINE[];

// For a run whose connections are made now: when its measured time
// starts. False when its parent is gone or said something else.
bool measured_time_start(double warmup, double align,
                         clock_type::time_point &from);

// The wall-clock time, in seconds since the epoch, at which a measured
// time starts that would start at earliest, by --align.
double aligned_wall_time(double earliest, double align);

// What a parent says to start its processes at wall-clock time at.
std::string start_line(double at);

#endif
