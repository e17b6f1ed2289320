// The server started in an unfriendly process environment: a console whose
// reader goes away, standard descriptors closed, too few descriptors.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "server_process.h"
#include "test_client.h"

namespace {

// Reads the pipe until text has come, within ten seconds (a minute for a
// first start under an emulator).
bool read_until(int fd, const std::string &text) {
  std::string read;
  for (int waits = 0; waits < 600 && read.find(text) == std::string::npos;
       waits++) {
    pollfd entry = {fd, POLLIN, 0};
    char buffer[4096];
    if (poll(&entry, 1, 100) == 1) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        return false;
      }
      read.append(buffer, (size_t)n);
    }
  }
  return read.find(text) != std::string::npos;
}

// What a process's descriptor refers to, as /proc shows it.
std::string descriptor_target(pid_t pid, int fd) {
  char target[256];
  const std::string link =
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n < 0 ? "(closed)" : std::string(target, (size_t)n);
}

} // namespace

TEST(ProcessEnvironment, AConsoleWhoseReaderLeftStopsNoEcho) {
  int console[2];
  ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
  server_launch launch;
  launch.console = console[1];
  server_process server(launch);
  close(console[1]);
  ASSERT_TRUE(read_until(console[0], "MASCARA SELECT: 1000"));
  close(console[0]);
  ASSERT_TRUE(server.wait_until_accepting());

  std::vector<std::unique_ptr<test_client>> clients;
  for (int i = 0; i < 3; i++) {
    clients.push_back(std::make_unique<test_client>());
  }
  for (int round = 0; round < 3; round++) {
    for (size_t i = 0; i < clients.size(); i++) {
      const std::string message =
          "round " + std::to_string(round) + " client " + std::to_string(i);
      EXPECT_TRUE(echoes(*clients[i], message)) << message;
    }
  }
  EXPECT_TRUE(server.running());
}

TEST(ProcessEnvironment, WithStandardDescriptorsClosedNoClientGetsOthersBytes) {
  if (!server_process::native()) {
    // Windows has no descriptors for sockets to take; Wine itself cannot
    // start without them.
    GTEST_SKIP() << "descriptors 0 to 2 are the native server's";
  }
  server_launch launch;
  launch.standard_closed = true;
  server_process server(launch);
  ASSERT_TRUE(server.wait_until_accepting());
  // Each place is the null device's, whatever else the server opened.
  const auto standard_are_null = [&] {
    for (int fd = 0; fd <= 2; fd++) {
      EXPECT_EQ(descriptor_target(server.pid(), fd), "/dev/null")
          << "descriptor " << fd;
    }
  };
  standard_are_null();

  // The first sockets after the listening one would otherwise have taken
  // descriptors 0 and 1, where the console writes.
  test_client silent;
  test_client talker;
  ASSERT_TRUE(silent.connected() && talker.connected());
  EXPECT_TRUE(echoes(talker, "secret-of-talker\n"));
  EXPECT_EQ(silent.receive(1, milliseconds(300)), "");
  EXPECT_TRUE(echoes(silent, "mine\n"));
  EXPECT_TRUE(echoes(talker, "again\n"));
  standard_are_null();
}

TEST(ProcessEnvironment,
     OutOfDescriptorsItNeitherSpinsNorLeavesClientsHanging) {
  if (!server_process::native()) {
    GTEST_SKIP() << "descriptor limits apply to the native server";
  }
  // Room for the standard three, the listening socket and a few clients.
  server_launch launch;
  launch.descriptor_limit = 12;
  server_process server(launch);
  ASSERT_TRUE(server.wait_until_serving()) << server.output();

  const int connections = 14;
  std::vector<std::unique_ptr<test_client>> clients;
  for (int i = 0; i < connections; i++) {
    clients.push_back(std::make_unique<test_client>());
    ASSERT_TRUE(clients.back()->connected());
  }
  int served = 0, ended = 0;
  for (auto &client : clients) {
    if (echoes(*client, "x")) {
      served++;
    } else if (client->ended_by_server(milliseconds(0))) {
      ended++;
    }
  }
  EXPECT_GT(served, 0);
  EXPECT_EQ(served + ended, connections) << "connections left hanging";

  // While nothing changes, the server waits without using the processor,
  // and its console does not grow by a line a pass.
  const double cpu_before = server.cpu_seconds();
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_LT(server.cpu_seconds() - cpu_before, 0.2);
  EXPECT_LE(count_of(server.output(), "Error al llamar a ACCEPT: "), ended)
      << server.output().size() << " console bytes";

  clients.clear();
  EXPECT_TRUE(new_client_echoes("served again\n"));
}

// Outside a PID namespace's first process a stop request ends the server
// by the signal itself, as a server with no handler of its own would end,
// with the lines it printed kept; a signal it was started with ignored
// (a background job of a script) stays ignored.
TEST(ProcessEnvironment, AStopRequestEndsItByTheSignal) {
  if (!server_process::native()) {
    GTEST_SKIP() << "POSIX signals reach the native server only";
  }
  const struct {
    int sent;
    std::vector<int> ignored;
    int ending; // 0: it goes on serving
  } cases[] = {
      {SIGTERM, {}, SIGTERM},
      {SIGINT, {}, SIGINT},
      {SIGINT, {SIGINT}, 0},
      {SIGTERM, {SIGTERM}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("signal " + std::to_string(c.sent) +
                 (c.ignored.empty() ? "" : ", started ignored"));
    server_launch launch;
    launch.ignored_signals = c.ignored;
    server_process server(launch);
    ASSERT_TRUE(server.wait_until_serving()) << server.output();
    {
      test_client client;
      ASSERT_TRUE(echoes(client, "antes\n"));
    }
    ASSERT_TRUE(server.wait_for("ES:   antes\n"));
    server.signal(c.sent);
    if (c.ending == 0) {
      EXPECT_EQ(server.wait_exit(milliseconds(500)), -1);
      EXPECT_TRUE(new_client_echoes("sigue\n"));
      continue;
    }
    EXPECT_EQ(server.wait_exit(), 128 + c.ending);
    EXPECT_EQ(server.end_signal(), c.ending) << "it exited instead";
    const std::string output = server.output();
    EXPECT_EQ(count_of(output, "COMUNICACION ESTABLECIDA CON CLIENTE\n"), 1);
    EXPECT_EQ(count_of(output, "ES:   antes\n"), 1) << output;
  }
}
