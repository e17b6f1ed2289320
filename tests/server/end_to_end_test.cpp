// The built server on port 9001, driven by real clients on 127.0.0.1 and
// judged by what they get back and what its console shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "server_process.h"
#include "test_client.h"

using namespace std::string_literals;

namespace {

const std::string BANNER =
    "SERVIDOR ITERATIVO TCP ESPERANDO EN PTO 9001 ...........\n\n"
    "MASCARA SELECT: 1000\n";
const std::string ANNOUNCED = "COMUNICACION ESTABLECIDA CON CLIENTE\n";
const std::string TURNED_AWAY =
    "CONEXION CERRADA: LIMITE DE CLIENTES ALCANZADO\n";
const std::string DATA_LINE = "LO QUE MANDA EL CLIENTE DEL SOCKET ";

std::string data_line(long socket_value, const std::string &text) {
  return DATA_LINE + std::to_string(socket_value) + " ES:   " + text + "\n";
}

// The socket value of the first data line that shows exactly text, or -1.
long socket_showing(const std::string &output, const std::string &text) {
  for (size_t at = output.find(DATA_LINE); at != std::string::npos;
       at = output.find(DATA_LINE, at + 1)) {
    const size_t digits = at + DATA_LINE.size();
    size_t end = digits;
    while (end < output.size() &&
           (isdigit((unsigned char)output[end]) || output[end] == '-')) {
      end++;
    }
    if (end == digits) {
      continue;
    }
    const long value = std::stol(output.substr(digits, end - digits));
    const std::string line = data_line(value, text);
    if (output.compare(at, line.size(), line) == 0) {
      return value;
    }
  }
  return -1;
}

// Bytes of every value, in a period that no block size divides, so that a
// lost, repeated or reordered block shows.
std::string pattern_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) {
    bytes[i] = (char)((i * 7 + i / 251) % 256);
  }
  return bytes;
}

std::string repeated(const std::string &pattern, size_t size) {
  std::string bytes;
  while (bytes.size() < size) {
    bytes += pattern;
  }
  bytes.resize(size);
  return bytes;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double lower_quartile(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[(values.size() - 1) / 4];
}

class EndToEnd : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(server.wait_until_serving()) << server.output();
  }
  server_process server;
};

} // namespace

TEST_F(EndToEnd, StartsWithTheBannerAndTheWaitWidth) {
  EXPECT_EQ(server.output(), BANNER);
}

TEST_F(EndToEnd, EchoesEachMessageAndShowsItWithTheSocketValue) {
  const struct {
    std::string sent;
    std::string shown;
  } cases[] = {
      {"hello\r\n", "hello\r\n"},
      {"a\0b\n"s, "a"},
      {"\x1b]0;owned\x07 ok", "\\x1B]0;owned\\x07 ok"},
      {"se\xc3\xb1or \xff", "se\xc3\xb1or \xff"},
  };
  for (const auto &c : cases) {
    test_client client;
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(echoes(client, c.sent)) << c.shown;
    EXPECT_TRUE(server.wait_for(" ES:   " + c.shown + "\n")) << c.shown;
    EXPECT_GE(socket_showing(server.output(), c.shown), 0) << server.output();
  }
}

TEST_F(EndToEnd, LongMessagesComeBackWholeAndLaterLinesShowOnlyTheirBytes) {
  test_client client;
  const std::string long_message = pattern_bytes(20000);
  EXPECT_TRUE(echoes(client, long_message));
  EXPECT_TRUE(echoes(client, std::string(8000, 'x')));
  EXPECT_TRUE(echoes(client, "ok\n"));
  ASSERT_TRUE(server.wait_for(" ES:   ok\n\n"));
  const std::string output = server.output();
  // No exchange takes more than 8000 bytes.
  EXPECT_GE(count_of(output, DATA_LINE), 3 + 1 + 1);
  const long s = socket_showing(output, "ok\n");
  EXPECT_EQ(output.substr(output.size() - data_line(s, "ok\n").size()),
            data_line(s, "ok\n"));
}

TEST_F(EndToEnd, LongEchoesDoNotStallOnTheClientsDelayedAcknowledgement) {
  // An echo longer than one exchange leaves in pieces. Should a later piece
  // wait for the client's delayed acknowledgement (Nagle's rule: 40 ms or
  // more on Linux, 200 ms on Windows), the round trip takes that much
  // longer than the same echo to a client that acknowledges at once, which
  // costs the server the same work but cannot stall so. That control is
  // timed in turn with the echoes, on a connection of its own (so that its
  // prompt acknowledgements cannot spill over): a slow server or a busy
  // machine slows both alike, by tens of milliseconds either way, while a
  // stall is a floor under nearly every echo, whatever the load.
  test_client client;
  test_client control;
  control.acknowledge_at_once();
  const std::string message = pattern_bytes(20000);
  std::vector<double> echo_ms, control_ms;
  for (int i = 0; i < 40; i++) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(echoes(client, message)) << "round trip " << i;
    echo_ms.push_back(elapsed_ms(start));
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(echoes(control, message)) << "control round trip " << i;
    control_ms.push_back(elapsed_ms(start));
  }
  // The lower quartiles: the moments the machine let both run, where a
  // stall shows whole. It adds the delay less what the server would take
  // anyway between two pieces: at least half the shortest delay, and half
  // as much again as the echo takes without it.
  const double echo_quartile = lower_quartile(echo_ms);
  const double control_quartile = lower_quartile(control_ms);
  std::printf("20,000-byte echoes, lower quartile and median: %.1f, %.1f ms; "
              "acknowledged at once: %.1f, %.1f ms\n",
              echo_quartile, median(echo_ms), control_quartile,
              median(control_ms));
  const bool stalled = echo_quartile - control_quartile >= 20.0 &&
                       echo_quartile >= 1.5 * control_quartile;
  EXPECT_FALSE(stalled) << "an echo's lower quartile is " << echo_quartile
                        << " ms, acknowledged at once " << control_quartile
                        << " ms";
}

TEST_F(EndToEnd, NoPieceOfAnEchoWaitsForAPieceThatIsNotComing) {
  // A piece of a long echo may be held back for the next one only while
  // more of the client's bytes wait; a piece held with nothing to follow
  // would leave only when the system gives up holding it, 200 ms later, on
  // every round trip. Slowness comes and goes, so each size's fastest round
  // trip is set beside the fastest of a one-piece echo, which nothing can
  // hold, timed in turn with it.
  test_client client;
  const std::string one_piece = pattern_bytes(7999);
  for (const size_t size : {8000, 8001, 16000, 24000, 64000}) {
    const std::string message = pattern_bytes(size);
    std::vector<double> echo_ms, control_ms;
    for (int i = 0; i < 5; i++) {
      auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(echoes(client, message)) << size << " bytes";
      echo_ms.push_back(elapsed_ms(start));
      start = std::chrono::steady_clock::now();
      ASSERT_TRUE(echoes(client, one_piece)) << "control, " << size;
      control_ms.push_back(elapsed_ms(start));
    }
    const double fastest = *std::min_element(echo_ms.begin(), echo_ms.end());
    const double control =
        *std::min_element(control_ms.begin(), control_ms.end());
    std::printf("%zu bytes: fastest round trip %.1f ms, one piece %.1f ms\n",
                size, fastest, control);
    EXPECT_LT(fastest - control, 150.0)
        << size << " bytes: every round trip held (fastest " << fastest
        << " ms, one piece " << control << " ms)";
  }
}

TEST_F(EndToEnd, AClientThatLeavesSilentlyLeavesOnlyItsAnnouncement) {
  {
    test_client silent;
    ASSERT_TRUE(silent.connected());
  }
  test_client client;
  EXPECT_TRUE(echoes(client, "ping\n"));
  ASSERT_TRUE(server.wait_for(" ES:   ping\n"));
  const std::string output = server.output();
  EXPECT_EQ(output, BANNER + ANNOUNCED + ANNOUNCED +
                        data_line(socket_showing(output, "ping\n"), "ping\n"));
}

TEST_F(EndToEnd, ClientsReadyTogetherAreServedInOnePassLowestSocketFirst) {
  // Where the newest client reuses the lowest socket value (as on Linux),
  // the order in which clients joined differs from the order of their
  // values.
  auto first = std::make_unique<test_client>();
  test_client b;
  ASSERT_TRUE(echoes(*first, "first") && echoes(b, "b"));
  first.reset();
  ASSERT_TRUE(echoes(b, "b again"));
  test_client a;
  ASSERT_TRUE(echoes(a, "a"));

  // While the server is stopped both messages arrive; on resuming, its wait
  // goes on and returns both clients at once. (Under Wine the wait is kept
  // by another process and may return for the first message alone, which
  // is why the lower socket sends first.)
  server.signal(SIGSTOP);
  EXPECT_TRUE(a.send_all("from a\n") && b.send_all("from b\n"));
  server.signal(SIGCONT);
  EXPECT_EQ(a.receive(7), "from a\n");
  EXPECT_EQ(b.receive(7), "from b\n");
  ASSERT_TRUE(server.wait_for(DATA_LINE, 6));
  const std::string output = server.output();
  const long sa = socket_showing(output, "from a\n");
  const long sb = socket_showing(output, "from b\n");
  ASSERT_TRUE(sa >= 0 && sb >= 0 && sa != sb) << output;
  const size_t at_a = output.find(data_line(sa, "from a\n"));
  const size_t at_b = output.find(data_line(sb, "from b\n"));
  EXPECT_EQ(at_a < at_b, sa < sb) << output;
}

TEST_F(EndToEnd, ConnectionsPastSixtyThreeClientsAreClosedAtOnce) {
  std::vector<std::unique_ptr<test_client>> clients;
  for (int i = 0; i < 63; i++) {
    clients.push_back(std::make_unique<test_client>());
    ASSERT_TRUE(echoes(*clients.back(), "client " + std::to_string(i)));
  }
  test_client extra;
  EXPECT_TRUE(extra.ended_by_server());
  EXPECT_TRUE(server.wait_for(ANNOUNCED + TURNED_AWAY));
  for (auto &client : clients) {
    EXPECT_TRUE(echoes(*client, "still here"));
  }

  // Once a client leaves, its place is free again.
  clients.front().reset();
  EXPECT_TRUE(new_client_echoes("next"));
}

TEST_F(EndToEnd, ASlowReaderHoldsUpNobodyAndLaterGetsEveryByte) {
  const std::string pattern = pattern_bytes(65521);
  const size_t limit = 256u << 20;
  test_client slow;
  const size_t sent = fill_without_reading(slow, pattern, limit);
  ASSERT_LT(sent, limit);

  test_client quick;
  EXPECT_TRUE(echoes(quick, "quick\n"));
  EXPECT_TRUE(slow.receive(sent, milliseconds(60000)) ==
              repeated(pattern, sent));
}

TEST_F(EndToEnd, AHalfClosedClientGetsItsWholeEchoThenTheEnd) {
  test_client client;
  const std::string message = pattern_bytes(100000);
  ASSERT_TRUE(client.send_all(message));
  client.shutdown_sending();
  EXPECT_TRUE(client.receive(message.size()) == message);
  EXPECT_TRUE(client.ended_by_server());
}

TEST_F(EndToEnd, AKilledServerHasWrittenEveryLineItPrinted) {
  test_client client;
  ASSERT_TRUE(echoes(client, "antes\n"));
  ASSERT_TRUE(server.wait_for(" ES:   antes\n"));
  server.signal(SIGKILL);
  EXPECT_NE(server.wait_exit(), -1);
  const std::string output = server.output();
  EXPECT_EQ(output,
            BANNER + ANNOUNCED +
                data_line(socket_showing(output, "antes\n"), "antes\n"));
}

TEST(EndToEndStart, APortInUseEndsTheServerWithTheBindError) {
  held_port other(9001);
  ASSERT_TRUE(other.held());
  server_process server;
  EXPECT_EQ(server.wait_exit(milliseconds(60000)), 1);
  const std::string output = server.output();
  const std::string prefix = "Error al llamar a bind: ";
  ASSERT_EQ(output.compare(0, prefix.size(), prefix), 0) << output;
  const std::string number = output.substr(prefix.size());
  EXPECT_TRUE(number.size() >= 2 && number.back() == '\n' &&
              number.find_first_not_of("0123456789") == number.size() - 1)
      << output;
}

TEST(EndToEndStart, ARestartRightAfterAStopBindsAtOnce) {
  {
    server_process first;
    ASSERT_TRUE(first.wait_until_serving());
    test_client client;
    ASSERT_TRUE(echoes(client, "x"));
    // The server's side closes first, so its connection stays in TIME_WAIT.
    first.signal(SIGKILL);
    EXPECT_NE(first.wait_exit(), -1);
    EXPECT_TRUE(client.ended_by_server());
  }
  server_process second;
  ASSERT_TRUE(second.wait_until_serving()) << second.output();
  test_client client;
  EXPECT_TRUE(echoes(client, "y"));
}

// However a test ends, its server goes with it and leaves the port free for
// the next one, clients still connected or not.
TEST(EndToEndStart, AServerEndsWithItsTestAndLeavesThePortFree) {
  auto first = std::make_unique<server_process>();
  ASSERT_TRUE(first->wait_until_serving()) << first->output();
  test_client client;
  ASSERT_TRUE(echoes(client, "x"));
  const pid_t pid = first->pid();
  first.reset();
  EXPECT_NE(kill(pid, 0), 0) << "the server outlived its test";
  EXPECT_TRUE(port_free(9001));
  EXPECT_TRUE(client.ended_by_server());
  server_process second;
  ASSERT_TRUE(second.wait_until_serving()) << second.output();
}
