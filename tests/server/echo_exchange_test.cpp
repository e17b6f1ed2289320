// One echo exchange over a local socket pair: what it returns, shows and
// sends back, and what it keeps when the socket takes only part of an echo.
#include "echo_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "loopback.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

class EchoExchange : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(small_socket_pair(fds, 1 << 20)); }
  void TearDown() override {
    close_descriptor(fds[0]);
    if (fds[1] >= 0) {
      close_descriptor(fds[1]);
    }
  }
  SOCKET server() const { return (SOCKET)fds[0]; }
  SOCKET peer() const { return (SOCKET)fds[1]; }

  void peer_sends(const std::string &bytes) {
    ASSERT_EQ(send(peer(), bytes.data(), (int)bytes.size(), 0),
              (int)bytes.size());
  }
  std::string peer_receives(size_t count) {
    std::string bytes(count, '\0');
    size_t got = 0;
    while (got < count) {
      const int n = recv(peer(), &bytes[got], (int)(count - got), 0);
      if (n <= 0) {
        break;
      }
      got += (size_t)n;
    }
    bytes.resize(got);
    return bytes;
  }
  std::string line(const std::string &text) const {
    return "LO QUE MANDA EL CLIENTE DEL SOCKET " + std::to_string(fds[0]) +
           " ES:   " + text + "\n";
  }

  int fds[2] = {-1, -1};
  echo_output output = {};
};

} // namespace

TEST_F(EchoExchange, EchoesTheBlockAndShowsItWithTheSocketValue) {
  peer_sends(std::string("hello\r\n\0tail", 12));
  CaptureStdout();
  EXPECT_EQ(echo_exchange(server(), &output), 12);
  EXPECT_EQ(GetCapturedStdout(), line("hello\r\n"));
  EXPECT_EQ(peer_receives(12), std::string("hello\r\n\0tail", 12));
  EXPECT_EQ(output.start, output.end);
}

TEST_F(EchoExchange, TakesAtMost8000BytesAndShowsOnlyThisReceive) {
  peer_sends(std::string(10000, 'a'));
  CaptureStdout();
  EXPECT_EQ(echo_exchange(server(), &output), 8000);
  EXPECT_EQ(echo_exchange(server(), &output), 2000);
  EXPECT_EQ(GetCapturedStdout(),
            line(std::string(8000, 'a')) + line(std::string(2000, 'a')));
  EXPECT_EQ(peer_receives(10000), std::string(10000, 'a'));
}

TEST_F(EchoExchange, EndsQuietlyWhenThePeerHasClosed) {
  close_descriptor(fds[1]);
  fds[1] = -1;
  CaptureStdout();
  EXPECT_EQ(echo_exchange(server(), &output), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(EchoExchange, AFailedReceiveIsShownAndEndsTheClient) {
  CaptureStdout(); // nothing to receive on a non-blocking socket
  EXPECT_EQ(echo_exchange(server(), &output), 0);
  EXPECT_EQ(GetCapturedStdout(), "ERROR AL LLAMAR AL RECV:: 11\n");
}

TEST_F(EchoExchange, KeepsWhatTheSocketDidNotTakeUntilItIsSent) {
  int tight[2];
  ASSERT_TRUE(small_socket_pair(tight, 2048));
  const SOCKET server_end = (SOCKET)tight[0];
  std::string block;
  for (int i = 0; i < 8000; i++) {
    block += (char)(i * 31 % 251);
  }
  ASSERT_EQ(send((SOCKET)tight[1], block.data(), 8000, 0), 8000);

  CaptureStdout();
  EXPECT_EQ(echo_exchange(server_end, &output), 8000);
  GetCapturedStdout();
  ASSERT_GT(output.end - output.start, 0) << "the socket took it all";
  std::string echoed;
  for (int round = 0; round < 100 && echoed.size() < 8000; round++) {
    char part[8000];
    const int n = recv((SOCKET)tight[1], part, (int)sizeof part, 0);
    ASSERT_GT(n, 0);
    echoed.append(part, (size_t)n);
    if (output.end > output.start) {
      ASSERT_NE(send_pending(server_end, &output), SOCKET_ERROR);
    }
  }
  EXPECT_TRUE(echoed == block);
  close_descriptor(tight[0]);
  close_descriptor(tight[1]);
}

TEST_F(EchoExchange, AFailedSendIsShownAfterTheDataLine) {
  peer_sends("bye");
  close_descriptor(fds[1]);
  fds[1] = -1;
  CaptureStdout();
  EXPECT_EQ(echo_exchange(server(), &output), 0);
  EXPECT_EQ(GetCapturedStdout(), line("bye") + "ERROR AL LLAMAR AL SEND: 32\n");
}

TEST_F(EchoExchange, ASendThatWouldBlockKeepsTheEchoPendingWithoutAnError) {
  int tight[2];
  ASSERT_TRUE(small_socket_pair(tight, 2048));
  const SOCKET server_end = (SOCKET)tight[0];
  const SOCKET peer_end = (SOCKET)tight[1];
  // Fill the server end until the socket refuses even one byte.
  size_t filler = 0;
  for (int i = 0; i < 100000 && send(server_end, "f", 1, 0) == 1; i++) {
    filler++;
  }
  ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ASSERT_EQ(send(peer_end, "abc", 3, 0), 3);

  CaptureStdout();
  EXPECT_EQ(echo_exchange(server_end, &output), 3);
  EXPECT_EQ(GetCapturedStdout(), "LO QUE MANDA EL CLIENTE DEL SOCKET " +
                                     std::to_string(tight[0]) + " ES:   abc\n");
  EXPECT_EQ(output.end - output.start, 3);

  // Once the peer reads, the pending echo leaves after the filler.
  std::string received;
  for (int round = 0; round < 1000 && received.size() < filler + 3; round++) {
    char part[4096];
    const int n = recv(peer_end, part, (int)sizeof part, 0);
    ASSERT_GT(n, 0);
    received.append(part, (size_t)n);
    if (output.end > output.start) {
      ASSERT_NE(send_pending(server_end, &output), SOCKET_ERROR);
    }
  }
  EXPECT_EQ(received, std::string(filler, 'f') + "abc");
  close_descriptor(tight[0]);
  close_descriptor(tight[1]);
}

// Over TCP, where a send may be held back to leave with the next one: the
// last piece of a pending echo must leave at once, or a client that has
// read the rest waits for it (about 200 ms on Linux) for nothing.
TEST(EchoExchangeOverTcp, ThePendingRestOfAnEchoLeavesAtOnce) {
  std::string block;
  for (int i = 0; i < 3000; i++) {
    block += (char)('a' + i % 26);
  }
  // A pause that freed no room may still be followed by room (an
  // acknowledgement late on a busy machine): then the socket takes the
  // whole echo, and a fresh pair is filled again.
  int pair[2] = {-1, -1};
  std::string filler;
  echo_output output = {};
  int pending = 0;
  for (int tries = 0; tries < 3 && pending == 0; tries++) {
    if (tries > 0) {
      close_descriptor(pair[0]);
      close_descriptor(pair[1]);
    }
    ASSERT_TRUE(tcp_socket_pair(pair, 4096, 65536));
    const SOCKET server_end = (SOCKET)pair[0];
    ASSERT_EQ(send((SOCKET)pair[1], block.data(), 3000, 0), 3000);
    pollfd arrived = {pair[0], POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, 5000), 1);

    // Full means the peer's receive buffer as well: the socket takes more
    // while what it holds moves on, so fill until a pause frees no room.
    filler.clear();
    const std::string chunk(1024, 'f');
    for (size_t before = 1; before != filler.size() && filler.size() < 1 << 22;
         usleep(50000)) {
      before = filler.size();
      for (int taken = 1; taken > 0;) {
        taken = send(server_end, chunk.data(), 1024, 0);
        filler.append(chunk, 0, taken > 0 ? (size_t)taken : 0);
      }
      ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }
    output = {};
    CaptureStdout();
    EXPECT_EQ(echo_exchange(server_end, &output), 3000);
    GetCapturedStdout();
    pending = output.end - output.start;
  }
  ASSERT_GT(pending, 0) << "the socket took the whole echo, three times";
  const SOCKET server_end = (SOCKET)pair[0];
  const int peer = pair[1];

  const size_t before = filler.size() + 3000 - (size_t)pending;
  std::string received = receive_within(peer, before, 5000);
  ASSERT_EQ(received.size(), before);
  usleep(50000); // everything read is acknowledged
  ASSERT_EQ(send_pending(server_end, &output), 0);
  const auto sent = std::chrono::steady_clock::now();
  received += receive_within(peer, (size_t)pending, 5000);
  const auto done = std::chrono::steady_clock::now();
  EXPECT_TRUE(received == filler + block);
  // The same bytes sent plainly on the same connection: what the trip
  // costs here and now, which a busy machine slows alike; a held-back
  // piece waits about 200 ms beyond it.
  const std::string again(received.end() - pending, received.end());
  const auto plain_sent = std::chrono::steady_clock::now();
  ASSERT_EQ(send(server_end, again.data(), pending, 0), pending);
  ASSERT_EQ(receive_within(peer, (size_t)pending, 5000), again);
  const auto plain = std::chrono::steady_clock::now() - plain_sent;
  EXPECT_LT(done - sent, std::chrono::milliseconds(100) + 2 * plain)
      << "the rest of the echo was held back (the same bytes sent plainly: "
      << std::chrono::duration<double, std::milli>(plain).count() << " ms)";
  close_descriptor(pair[0]);
  close_descriptor(pair[1]);
}
