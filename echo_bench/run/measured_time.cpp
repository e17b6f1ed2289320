/*
 * Decides which arrivals belong to the measured time, and how much of that time the tool itself
 * lost by looking late at what was due.
 */
#include "run/measured_time.h"

#include <algorithm>
#include <cstdio>

#include "measure/bench_report.h"

bool counts_in_measured_time(clock_type::time_point arrived,
                             clock_type::time_point from,
                             clock_type::time_point until) {
  // Half-open: an arrival exactly at until is left out.
  return arrived >= from && arrived < until;
}

double held_up_between(clock_type::time_point due,
                       clock_type::time_point looked,
                       clock_type::time_point from,
                       clock_type::time_point until) {
  // Lateness of up to 1 ms counts as none.
  if (looked - due <= std::chrono::milliseconds(1)) {
    return 0;
  }
  // Only the part inside the measured time counts: due at 9.5 s, looked at 10.2 s, with from at 10
  // s, gives 0.2 s.
  const clock_type::time_point begins = std::max(due, from);
  const clock_type::time_point ends = std::min(looked, until);
  return ends > begins ? std::chrono::duration<double>(ends - begins).count()
                       : 0;
}

std::string held_up_words(double held_up, double measured) {
  if (!held_up_much(held_up, measured)) {
    return "";
  }
  char words[200];
  (void)std::snprintf(words, sizeof words,
                      ": echo_bench itself was held up for %.3f s of its "
                      "%.3f s measured (its process stopped, or its "
                      "processor taken), which says nothing of the server",
                      held_up, measured);
  return words;
}
