#include "verify/echo_verdict.h"

#include <cstdio>

std::string stall_verdict(double seconds, int acknowledged, bool heard) {
  const char *cause =
      acknowledged == 0
          ? "the connection was likely never accepted: the server's listen "
            "queue is full"
      : acknowledged < 0 ? "the echo stalled"
      : heard            ? "the server holds the echo"
              // A proxy at its connection limit leaves the connection in
              // its queue, made and acknowledged by its system; one still
              // trying to reach a server that is down (HAProxy's retries,
              // 3 s and more) has accepted it and sends nothing back until
              // it gives up. From here both are a server that holds every
              // byte: only a wait past the proxy's retries, which ends
              // with its close, tells them apart.
              : "acknowledged by the server's system, nothing came back: the "
                "server or a proxy in front of it holds the bytes (a proxy "
                "still trying to reach its server, or one at its connection "
                "limit that has not accepted the connection; a --timeout "
                "longer than the proxy's own connect retries tells which: "
                "the first then closes the connection)";
  char what[480];
  (void)std::snprintf(what, sizeof what, "no byte came back for %g s: %s",
                      seconds, cause);
  return what;
}

std::string ended_verdict(bool reset, bool heard, bool due) {
  std::string what = reset ? "the server reset a connection"
                           : "the server closed a connection";
  if (!due) {
    // Nothing was asked of it: a time-out of its own, or of a proxy's.
    what += " with no echo due (an idle time-out, a proxy's say)";
  } else if (!heard) {
    what += " before any byte came back (a proxy that cannot reach a "
            "server, or is at its connection limit, does so)";
  }
  return what;
}

std::string in_the_warmup(const std::string &verdict) {
  return verdict + " (in the warm-up: nothing was measured)";
}

bool said_in_the_warmup(const std::string &failure) {
  const std::string tail = in_the_warmup("");
  return failure.size() >= tail.size() &&
         failure.compare(failure.size() - tail.size(), tail.size(), tail) == 0;
}
