// --rate's schedule: messages due one every 1 / rate seconds, the
// connections taking turns, each free again only when its echo is back.
#include <gtest/gtest.h>

#include "load/send_schedule.h"

namespace {

using clock_type = send_schedule::clock_type;

double seconds_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Every connection answered at once: message k is due k / rate after the
// start, on connection k mod connections.
TEST(SendSchedule, MessagesAreDueEvenlyAtTheRate) {
  const struct {
    size_t connections;
    double rate;
  } cases[] = {{1, 1000}, {4, 200}, {10, 1000}, {3, 7}, {1000, 1e6}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.connections) + " connections at " +
                 std::to_string(c.rate));
    const clock_type::time_point start = clock_type::now();
    send_schedule schedule(c.connections, c.rate, start);
    const size_t messages = 5 * c.connections + 3;
    for (size_t k = 0; k < messages; k++) {
      const double due = (double)k / c.rate;
      EXPECT_NEAR(seconds_between(start, schedule.next_due()), due, 1e-9)
          << "message " << k;
      send_schedule::message m = {};
      // Not a moment early.
      EXPECT_FALSE(schedule.take_due(
          schedule.next_due() - std::chrono::nanoseconds(1), m));
      ASSERT_TRUE(schedule.take_due(schedule.next_due(), m)) << k;
      EXPECT_EQ(m.connection, k % c.connections) << "message " << k;
      EXPECT_NEAR(seconds_between(start, m.due), due, 1e-9);
      EXPECT_EQ(m.could_leave, m.due);
      schedule.free(m.connection, m.due);
    }
  }
}

// A connection whose echo is late sends its next message when the echo is
// back, counted from when it was due; the others keep their turns.
TEST(SendSchedule, ABusyConnectionSendsWhenFreeWithItsDueTime) {
  const clock_type::time_point start = clock_type::now();
  const auto ms = [start](int n) {
    return start + std::chrono::milliseconds(n);
  };
  send_schedule schedule(2, 100, start); // each connection every 20 ms
  send_schedule::message m = {};
  ASSERT_TRUE(schedule.take_due(ms(0), m));
  EXPECT_EQ(m.connection, 0u);
  ASSERT_TRUE(schedule.take_due(ms(10), m));
  EXPECT_EQ(m.connection, 1u);
  schedule.free(1, ms(11));
  // Connection 0 is still out at 20 ms, when its next message is due:
  // connection 1's, due at 30 ms, is the next to go.
  EXPECT_FALSE(schedule.take_due(ms(25), m));
  EXPECT_EQ(schedule.next_due(), ms(30));
  ASSERT_TRUE(schedule.take_due(ms(30), m));
  EXPECT_EQ(m.connection, 1u);
  // Its echo back at 35 ms, connection 0 sends at once the message due
  // at 20 ms: late because of the server, not the tool.
  schedule.free(0, ms(35));
  ASSERT_TRUE(schedule.take_due(ms(35), m));
  EXPECT_EQ(m.connection, 0u);
  EXPECT_EQ(m.due, ms(20));
  EXPECT_EQ(m.could_leave, ms(35));
  EXPECT_EQ(schedule.next_due(), clock_type::time_point::max())
      << "both out: none free";
}

} // namespace
