// The running server allocates nothing on the heap once it has started,
// counted by an allocation counter loaded into it.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "server_process.h"
#include "test_client.h"

namespace {

const std::string COUNT_FILE =
    "/tmp/echo_server_allocations_" + std::to_string(getpid());

long count_written() {
  for (int i = 0; i < 500; i++) {
    std::ifstream file(COUNT_FILE);
    long count = -1;
    if (file >> count) {
      return count;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return -1;
}

// Asks the server for its count and waits for the answer.
long allocations_so_far(const server_process &server) {
  std::remove(COUNT_FILE.c_str());
  server.signal(SIGUSR1);
  return count_written();
}

} // namespace

TEST(Allocations, TheCounterCountsAProgramThatAllocates) {
  std::remove(COUNT_FILE.c_str());
  EXPECT_EQ(run_to_end({"env", "LD_PRELOAD=" PRELOAD_PATH,
                        "ECHO_ALLOCATION_FILE=" + COUNT_FILE, "sh", "-c",
                        "kill -USR1 $$"},
                       milliseconds(10000)),
            0);
  EXPECT_GT(count_written(), 0);
  std::remove(COUNT_FILE.c_str());
}

TEST(Allocations, NoneAfterStartUpThrough10000Echoes) {
  server_process server(
      {{"LD_PRELOAD=" PRELOAD_PATH, "ECHO_ALLOCATION_FILE=" + COUNT_FILE}});
  ASSERT_TRUE(server.wait_until_serving()) << server.output();
  const long at_start = allocations_so_far(server);
  ASSERT_GE(at_start, 0) << "the counter did not answer";

  std::vector<std::unique_ptr<test_client>> clients;
  for (int i = 0; i < 63; i++) {
    clients.push_back(std::make_unique<test_client>());
  }
  int echoed = 0;
  for (int round = 0; echoed < 10000; round++) {
    for (auto &client : clients) {
      // Sizes from 1 byte to past one exchange, some with escaped bytes.
      const size_t size = 1 + (size_t)(echoed * 7919) % 12000;
      const std::string message(size, (char)(echoed % 3 == 0 ? 0x1b : 'a'));
      ASSERT_TRUE(echoes(*client, message)) << "echo " << echoed;
      echoed++;
    }
  }
  // A slow reader too, so that pending echoes are kept and drained.
  test_client &slow = *clients.front();
  const size_t sent =
      fill_without_reading(slow, std::string(4096, 's'), 64u << 20);
  EXPECT_EQ(slow.receive(sent, milliseconds(60000)).size(), sent);
  clients.clear();

  EXPECT_TRUE(new_client_echoes("last"));
  EXPECT_EQ(allocations_so_far(server), at_start);
  std::remove(COUNT_FILE.c_str());
  std::printf("allocations: %ld at start-up, %ld after %d echoes\n", at_start,
              allocations_so_far(server), echoed);
}
