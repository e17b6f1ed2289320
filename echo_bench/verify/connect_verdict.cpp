/*
 * Words a connect failure in one of two shapes: a time-out, where why is ignored, or an ended
 * attempt, where the outcome, its time and a likely cause come before why.
 */
#include "verify/connect_verdict.h"

#include <cstdio>

std::string connect_verdict(connect_state state, double seconds,
                            const std::string &why) {
  char took[64];
  if (state == CONNECTING) {
    (void)std::snprintf(took, sizeof took, "no answer within %g s", seconds);
    return std::string("cannot connect: ") + took +
           " (the SYN was not answered: a firewall drops it, the address "
           "is wrong, or the server's listen queue is full)";
  }
  (void)std::snprintf(took, sizeof took, " after %.3f s", seconds);
  // Any other state reads "failed" and gets no cause, so why alone explains it: 0.0124 seconds
  // gives "cannot connect: failed after 0.012 s: " and then why.
  const char *what = state == REFUSED       ? "refused"
                     : state == UNREACHABLE ? "unreachable"
                                            : "failed";
  const char *cause = state == REFUSED ? " (reset: nothing listens there)"
                      : state == UNREACHABLE
                          ? " (no route to the host or its network)"
                          : "";
  return std::string("cannot connect: ") + what + took + cause + ": " + why;
}
