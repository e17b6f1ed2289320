// The server whose accept keeps failing for want of buffers, the connection
// staying queued: it rests instead of retrying on every pass.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "server_process.h"
#include "test_client.h"

TEST(AcceptFailure, ABufferShortageNeitherSpinsNorFloodsTheConsole) {
  server_process server({{"LD_PRELOAD=" PRELOAD_PATH}});
  ASSERT_TRUE(server.wait_until_serving()) << server.output();
  std::vector<std::unique_ptr<test_client>> waiting;
  for (int i = 0; i < 3; i++) {
    waiting.push_back(std::make_unique<test_client>());
  }
  ASSERT_TRUE(server.wait_for("Error al llamar a ACCEPT: "));

  const double cpu_before = server.cpu_seconds();
  const int lines_before = count_of(server.output(), "\n");
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_LT(server.cpu_seconds() - cpu_before, 0.2);
  // A retry every tenth of a second, not one a pass.
  EXPECT_LE(count_of(server.output(), "\n") - lines_before, 15);
  EXPECT_TRUE(server.running());
}
