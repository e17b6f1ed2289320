// echo_bench's wait on its connections, over the mechanism this build has:
// it must say when a connection can take more bytes, and with more ready
// than it can report at once, it must reach every one in turn.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/readiness.h"

namespace {

struct socket_pairs {
  explicit socket_pairs(size_t count) {
    for (size_t i = 0; i < count; i++) {
      int ends[2] = {-1, -1};
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0) {
        ours.push_back(ends[0]);
        theirs.push_back(ends[1]);
      }
    }
  }
  ~socket_pairs() {
    for (const int fd : ours) {
      close(fd);
    }
    for (const int fd : theirs) {
      close(fd);
    }
  }
  std::vector<int> ours, theirs;
};

TEST(Readiness, SaysWhenAConnectionCanTakeMore) {
  socket_pairs pairs(2);
  ASSERT_EQ(pairs.ours.size(), 2u);
  ASSERT_TRUE(readiness_open(2));
  ready_connection ready[4] = {};
  readiness_watch(pairs.ours[0], 0, false);
  readiness_watch(pairs.ours[1], 1, false);
  EXPECT_EQ(readiness_wait(ready, 4, 1000), 0)
      << "nothing to read, no write asked";
  // Asked again for the same connection, now with writes.
  readiness_watch(pairs.ours[1], 1, true);
  ASSERT_EQ(readiness_wait(ready, 4, 1000000), 1);
  EXPECT_EQ(ready[0].index, 1u);
  EXPECT_TRUE(ready[0].writable);
  EXPECT_FALSE(ready[0].readable);
  // And back to reads only, with a byte waiting.
  readiness_watch(pairs.ours[1], 1, false);
  ASSERT_EQ(write(pairs.theirs[1], "x", 1), 1);
  ASSERT_EQ(readiness_wait(ready, 4, 1000000), 1);
  EXPECT_TRUE(ready[0].readable);
  EXPECT_FALSE(ready[0].writable);
  readiness_close();
}

TEST(Readiness, MoreReadyThanOneReportHoldsAreAllReached) {
  // Two descriptors a pair: within the 1024 a process may have by default.
  const size_t count = 300, room = 128;
  socket_pairs pairs(count);
  ASSERT_EQ(pairs.ours.size(), count);
  ASSERT_TRUE(readiness_open(count));
  for (size_t i = 0; i < count; i++) {
    readiness_watch(pairs.ours[i], (uint32_t)i, false);
    ASSERT_EQ(write(pairs.theirs[i], "x", 1), 1);
  }
  // Nothing is read, so every one stays ready: three reports must still
  // name all of them.
  std::set<uint32_t> reached;
  std::vector<ready_connection> ready(room);
  for (int wait = 0; wait < 3; wait++) {
    const int n = readiness_wait(ready.data(), (int)room, 1000000);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; i++) {
      reached.insert(ready[(size_t)i].index);
    }
  }
  EXPECT_EQ(reached.size(), count);
  readiness_close();
}

// A time-out below a millisecond is waited out, not cut to nothing: a
// wait that returns at once would have the tool spin until a message is
// due.
TEST(Readiness, WaitsOutATimeOutBelowAMillisecond) {
  ASSERT_TRUE(readiness_open(1));
  ready_connection ready[1];
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(readiness_wait(ready, 1, 300), 0);
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  readiness_close();
  EXPECT_GE(waited, std::chrono::microseconds(20 * 300));
}

} // namespace
