/*
 * Subtracts whole seconds as integers before converting, so large epoch values lose no precision.
 */
#include "platform/time_apart.h"

double microseconds_apart(long long later_s, long later_ns, long long earlier_s,
                          long earlier_ns) {
  return (double)(later_s - earlier_s) * 1e6 +
         (double)(later_ns - earlier_ns) / 1e3;
}
