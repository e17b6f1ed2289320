// How far apart two clock readings given as seconds and nanoseconds are,
// in microseconds: the seconds and the nanoseconds each differ on their
// own, and across a second's boundary the nanoseconds go back.
#pragma once

double microseconds_apart(long long later_s, long later_ns, long long earlier_s,
                          long earlier_ns);
