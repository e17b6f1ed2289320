// What of the run's loop falls in its measured time: the echoes that count
// there, and how long the tool itself was held up in it. Pure, the times
// passed in, so that the rules are tried on times made to order.
#ifndef BENCH_MEASURED_TIME_H
#define BENCH_MEASURED_TIME_H

#include <string>

#include "platform/clock.h"

// Whether an echo that arrived at arrived counts in the measured time
// from from until until (the clock's end of time while it runs): where it
// arrived, not where the tool read it, so that one read after the tool
// marked the end counts as one read before it.
bool counts_in_measured_time(clock_type::time_point arrived,
                             clock_type::time_point from,
                             clock_type::time_point until);

// How long, of the measured time from from until until (the clock's end
// of time while it runs), the tool was held up between a wait that was to
// end by due and its next look at its clock, at looked, in seconds: none
// for less than a millisecond past due, its own work between two looks (a
// batch of connections served); all of it past due for more, which is a
// process stopped or a processor taken.
double held_up_between(clock_type::time_point due,
                       clock_type::time_point looked,
                       clock_type::time_point from,
                       clock_type::time_point until);

// What a verdict of nothing measured adds when the tool was held up for
// a material part of its measured time (held_up_much, bench_report.h):
// that it was, for how long, and that the server is not judged by it;
// empty otherwise.
std::string held_up_words(double held_up, double measured);

#endif
