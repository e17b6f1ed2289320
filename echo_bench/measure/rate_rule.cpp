#include "measure/rate_rule.h"

bool makes_a_rate(double messages, double seconds) {
  return seconds > 0 && messages >= FEWEST_FOR_A_RATE;
}

bool cut_short(double measured, double asked, long errors,
               bool failed_in_warmup) {
  // A run that ran to its end measured a hair more than it was asked (it
  // marks the end when it next looks at its clock); a log keeps nine
  // decimals of it.
  return errors > 0 && !failed_in_warmup && asked > 0 &&
         measured < asked - 1e-6;
}
