// The cases of a test program run in a network of their own
// (tests/support/own_network.sh), so that port 9001 of the host may be in
// use: one with its loopback alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <net/if.h>
#include <string>
#include <vector>

namespace {

std::vector<std::string> interfaces() {
  std::vector<std::string> names;
  struct if_nameindex *list = if_nameindex();
  for (struct if_nameindex *i = list; i != nullptr && i->if_index != 0; i++) {
    names.push_back(i->if_name);
  }
  if (list != nullptr) {
    if_freenameindex(list);
  }
  return names;
}

} // namespace

TEST(OwnNetwork, TheCasesRunWithTheirLoopbackAlone) {
  const char *kind = std::getenv("ECHO_TEST_NETWORK");
  ASSERT_NE(kind, nullptr)
      << "not started through tests/support/own_network.sh";
  if (std::string(kind) == "host") {
    GTEST_SKIP() << "no network namespace could be made here: the cases run "
                    "on the host's loopback";
  }
  EXPECT_EQ(interfaces(), std::vector<std::string>{"lo"}) << kind;
}
