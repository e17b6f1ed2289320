// The words of a connection's silence or end: each cause the tool can
// tell named as such, and one it cannot tell never passed off as one it
// can (a system with no count of the bytes it acknowledged, where the
// stall is all that is known).
#include <gtest/gtest.h>

#include <string>

#include "verify/echo_verdict.h"

namespace {

TEST(EchoVerdict, AStallNamesOnlyWhatTheSystemCanTell) {
  const struct {
    int acknowledged;
    bool heard;
    const char *says;
  } cases[] = {
      {1, true, "no byte came back for 5 s: the server holds the echo"},
      {1, false,
       // A proxy still trying a server that is down, or one at its
       // connection limit: either, and how to tell which.
       "no byte came back for 5 s: acknowledged by the server's system, "
       "nothing came back: the server or a proxy in front of it holds the "
       "bytes (a proxy still trying to reach its server, or one at its "
       "connection limit that has not accepted the connection; a --timeout "
       "longer than the proxy's own connect retries tells which: the first "
       "then closes the connection)"},
      {0, false,
       "no byte came back for 5 s: the connection was likely never "
       "accepted: the server's listen queue is full"},
      // Where the system cannot say what it acknowledged, neither a full
      // queue nor a holding server is known: only the stall.
      {-1, false, "no byte came back for 5 s: the echo stalled"},
      {-1, true, "no byte came back for 5 s: the echo stalled"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(stall_verdict(5, c.acknowledged, c.heard), c.says)
        << "acknowledged " << c.acknowledged << ", heard " << c.heard;
  }
  EXPECT_EQ(stall_verdict(1.5, 1, true),
            "no byte came back for 1.5 s: the server holds the echo");
}

} // namespace
