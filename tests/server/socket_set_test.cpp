// The socket set operations the server is written against.
#include "socket_layer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<SOCKET> members(const fd_set &set) {
  return std::vector<SOCKET>(set.fd_array, set.fd_array + set.fd_count);
}

} // namespace

TEST(SocketSet, AddRemoveAndTestMembers) {
  enum op { ADD, REMOVE };
  const struct {
    const char *name;
    std::vector<std::pair<op, SOCKET>> steps;
    std::vector<SOCKET> result;
  } cases[] = {
      {"adds in order", {{ADD, 7}, {ADD, 3}, {ADD, 1500}}, {7, 3, 1500}},
      {"a member is not added twice", {{ADD, 7}, {ADD, 7}}, {7}},
      {"removal closes the gap",
       {{ADD, 4}, {ADD, 5}, {ADD, 6}, {REMOVE, 5}},
       {4, 6}},
      {"removing the last", {{ADD, 4}, {ADD, 5}, {REMOVE, 5}}, {4}},
      {"removing a non-member", {{ADD, 4}, {REMOVE, 9}}, {4}},
      {"a removed socket can come back",
       {{ADD, 4}, {REMOVE, 4}, {ADD, 4}},
       {4}},
  };
  for (const auto &c : cases) {
    fd_set set;
    FD_ZERO(&set);
    for (const auto &step : c.steps) {
      if (step.first == ADD) {
        FD_SET(step.second, &set);
      } else {
        FD_CLR(step.second, &set);
      }
    }
    EXPECT_EQ(members(set), c.result) << c.name;
    for (SOCKET s : c.result) {
      EXPECT_TRUE(FD_ISSET(s, &set)) << c.name;
    }
    // No case adds 9999, so this catches a membership test that says yes to everything.
    EXPECT_FALSE(FD_ISSET(9999, &set)) << c.name;
  }
}

TEST(SocketSet, AFullSetIsLeftUnchanged) {
  fd_set set;
  FD_ZERO(&set);
  // Fills the set with the multiples of 4 from 0 to 252, so 1000 is not yet a member.
  for (SOCKET s = 0; s < FD_SETSIZE; s++) {
    FD_SET(s * 4, &set);
  }
  ASSERT_EQ(set.fd_count, 64u);
  // There is no room for a 65th member: the addition is dropped without a sign, and the caller can
  // only learn of it by testing for membership.
  FD_SET(1000, &set);
  EXPECT_EQ(set.fd_count, 64u);
  EXPECT_FALSE(FD_ISSET(1000, &set));
  // Removing 0 leaves 63 members at indexes 0 to 62, so 1000 now fits and lands at index 63.
  FD_CLR(0, &set);
  FD_SET(1000, &set);
  EXPECT_TRUE(FD_ISSET(1000, &set));
  EXPECT_EQ(set.fd_array[63], 1000u);
}
