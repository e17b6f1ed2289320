// Where a round trip ends: on Linux when its echo arrived (the system's
// receive stamps), so that a tool held up with the echo waiting charges
// the wait to itself, as its receive lag, not to the server; where the
// system gives no arrival time, at the read, and the report says so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench_runs.h"
#include "child_process.h"
#include "platform/time_apart.h"

namespace {

// A receive stamp's age from the two clock readings: across a second's
// boundary the nanoseconds go back, and a lag is microseconds, not
// milliseconds.
TEST(ArrivalTimes, AStampsAgeIsInMicroseconds) {
  struct reading {
    long long later_s;
    long later_ns;
    long long earlier_s;
    long earlier_ns;
    double us;
  };
  const std::vector<reading> cases = {
      {10, 300000000, 10, 0, 300000},         // 300 ms within a second
      {11, 100000000, 10, 800000000, 300000}, // 300 ms across its end
      {11, 0, 10, 999999000, 1},              // one microsecond across it
      {12, 500, 10, 0, 2000000.5},            // two seconds and a bit
      {10, 0, 10, 0, 0},
  };
  for (const reading &r : cases) {
    EXPECT_DOUBLE_EQ(
        microseconds_apart(r.later_s, r.later_ns, r.earlier_s, r.earlier_ns),
        r.us)
        << r.later_s << "." << r.later_ns << " - " << r.earlier_s << "."
        << r.earlier_ns;
  }
}

// One connection in a closed loop against the 1 ms hold server, the tool
// stopped for 300 ms once the server has echoed (the stop's start waits
// for that), with the echo then waiting in its socket. With arrival times
// the wait is the tool's read lag; with --arrival-times off, or where the
// system gives none, it is in the round trip.
TEST(ArrivalTimes, AToolHeldUpWithTheEchoWaitingChargesItself) {
  if (bench_is_foreign()) {
    GTEST_SKIP() << "the stop reaches the native tool only";
  }
  for (const bool asked : {true, false}) {
    SCOPED_TRACE(asked ? "--arrival-times on" : "--arrival-times off");
    const scratch_file log;
    listener port;
    child_process server({FAULTY_SERVER_PATH, "hold", "1", log.path()},
                         port.fd());
    const std::vector<std::string> words = stopped_once(
        log.path(),
        bench_words(port, {"--seconds", "2", "--warmup", "0", "--json",
                           "--arrival-times", asked ? "on" : "off"}));
    const program_run run = run_captured(words, milliseconds(30000));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_FALSE(log.text().empty()) << "no message was echoed";
    if (ARRIVAL_TIMES && asked) {
      EXPECT_NE(run.out.find("\"round_trips_end\": \"arrival\""),
                std::string::npos)
          << run.out;
      EXPECT_LT(json_number(run.out, "max_us"), 150000) << run.out;
      EXPECT_GE(json_number(run.out, "receive_lag_max_us"), 250000) << run.out;
    } else {
      EXPECT_NE(run.out.find("\"round_trips_end\": \"read\""),
                std::string::npos)
          << run.out;
      EXPECT_GE(json_number(run.out, "max_us"), 250000) << run.out;
      EXPECT_EQ(json_number(run.out, "receive_lag_max_us"), -2) << run.out;
    }
  }
}

// The text report says which: how late the tool read beside how late it
// sent, or that its round trips end at the read.
TEST(ArrivalTimes, TheReportSaysWhereRoundTripsEnd) {
  listener port;
  child_process server({FAULTY_SERVER_PATH, "none"}, port.fd());
  const program_run run = run_captured(
      bench_words(port, {"--rate", "200", "--seconds", "0.5", "--warmup", "0"}),
      milliseconds(30000));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const bool arrival = ARRIVAL_TIMES && !bench_is_foreign();
  EXPECT_NE(run.out.find(arrival ? "\nread late: p50 "
                                 : "\nround trips end at the read: "),
            std::string::npos)
      << run.out;
}

} // namespace
