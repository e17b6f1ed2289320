// Clients that misbehave on purpose. After each case the server still
// echoes to a fresh client and holds no more descriptors than when idle.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "server_process.h"
#include "test_client.h"

namespace {

const std::string TURNED_AWAY =
    "CONEXION CERRADA: LIMITE DE CLIENTES ALCANZADO\n";

std::string setting(const char *name, const char *otherwise) {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

// What a connection refused in the middle of a run tells of the server:
// whether it still runs or how it ended, and the end of what it printed
// (a server that gave up says why on its console).
std::string server_account(server_process &server) {
  const std::string state =
      server.running() ? "the server still runs"
                       : "the server ended with status " +
                             std::to_string(server.wait_exit(milliseconds(0)));
  const std::string output = server.output();
  const size_t from =
      output.size() > 2000 ? output.find('\n', output.size() - 2000) + 1 : 0;
  return state + "; it printed last:\n" + output.substr(from);
}

class HostileClients : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(server.wait_until_serving()) << server.output();
    idle_descriptors = server.open_descriptors();
  }

  void expect_recovered() {
    EXPECT_TRUE(new_client_echoes("still serving\n"));
    if (idle_descriptors >= 0) {
      EXPECT_TRUE(server.wait_for_descriptors(idle_descriptors))
          << server.open_descriptors() << " open, " << idle_descriptors
          << " when idle";
    }
  }

  server_process server;
  int idle_descriptors = -1;
};

} // namespace

TEST_F(HostileClients, ChaosLosesNoByte) {
  const std::string seconds = setting("ECHO_CHAOS_SECONDS", "10");
  std::vector<std::string> command = {CHAOS_CLIENT_PATH, "--seconds", seconds,
                                      "--console", server.console_path()};
  const std::string seed = setting("ECHO_CHAOS_SEED", "");
  if (!seed.empty()) {
    command.insert(command.end(), {"--seed", seed});
  }
  EXPECT_EQ(
      run_to_end(command, milliseconds(1000 * std::stoi(seconds) + 120000)), 0);
  expect_recovered();
}

TEST_F(HostileClients, AStormOfConnectAndCloseLeavesNothingBehind) {
  // Every other client waits for one echo, which keeps the storm within
  // what the server's short listen queue holds.
  for (int i = 0; i < 2000; i++) {
    const auto start = std::chrono::steady_clock::now();
    test_client client;
    ASSERT_TRUE(client.connected())
        << "cycle " << i << ": " << client.connect_error() << " after "
        << std::chrono::duration_cast<milliseconds>(
               std::chrono::steady_clock::now() - start)
               .count()
        << " ms; " << server_account(server);
    if (i % 2 == 1) {
      ASSERT_TRUE(echoes(client, "x"))
          << "cycle " << i << "; " << server_account(server);
    }
  }
  expect_recovered();
}

TEST_F(HostileClients, TwoHundredAtOnceGet63ServedAndTheRestClosed) {
  std::vector<std::unique_ptr<test_client>> clients;
  for (int i = 0; i < 200; i++) {
    clients.push_back(std::make_unique<test_client>(9001, milliseconds(0)));
  }
  int served = 0, ended = 0;
  for (auto &client : clients) {
    // A connection the listen queue had no room for is retried by the
    // system after a second or more.
    client->send_all("x", milliseconds(30000));
    const std::string echo = client->receive(1, milliseconds(30000));
    if (echo == "x") {
      served++;
    } else if (client->ended_by_server(milliseconds(0))) {
      ended++;
    }
  }
  EXPECT_EQ(served, 63);
  EXPECT_EQ(served + ended, 200) << "connections left hanging";
  EXPECT_LE(count_of(server.output(), TURNED_AWAY), ended);
  clients.clear();
  expect_recovered();
}

TEST_F(HostileClients, AMegabyteThenAResetBeforeReading) {
  test_client client;
  const std::string pattern(4096, 'm');
  EXPECT_GT(fill_without_reading(client, pattern, 1u << 20), 0u);
  client.reset();
  expect_recovered();
}

TEST_F(HostileClients, APeerThatVanishesWhileTheServerSendsIsDropped) {
  test_client vanishing;
  fill_without_reading(vanishing, std::string(4093, 'v'), 256u << 20);
  vanishing.reset();
  EXPECT_TRUE(server.wait_for("ERROR AL LLAMAR AL SEND: ")) << server.output();
  expect_recovered();
}

TEST_F(HostileClients, ClientsWaitingOnAStoppedServerAreServedOnResuming) {
  std::vector<std::unique_ptr<test_client>> clients;
  for (int i = 0; i < 10; i++) {
    clients.push_back(std::make_unique<test_client>());
    ASSERT_TRUE(echoes(*clients.back(), "before"));
  }
  server.signal(SIGSTOP);
  for (size_t i = 0; i < clients.size(); i++) {
    EXPECT_TRUE(clients[i]->send_all("while stopped " + std::to_string(i)));
  }
  // Stopped, it echoes nothing: the signal reached the program itself, not
  // only a runner that stays while it runs.
  EXPECT_EQ(clients.back()->receive(1, milliseconds(1000)), "");
  server.signal(SIGCONT);
  for (size_t i = 0; i < clients.size(); i++) {
    const std::string message = "while stopped " + std::to_string(i);
    EXPECT_EQ(clients[i]->receive(message.size()), message);
  }
  clients.clear();
  expect_recovered();
}
