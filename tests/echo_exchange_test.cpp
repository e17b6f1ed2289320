// One echo exchange over a local socket pair: what it returns, shows and
// sends back, and what it keeps when the socket takes only part of an echo.
#include "../server/echo_exchange.h"

#include <gtest/gtest.h>

#include <string>

#include "loopback.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Each test plays both ends of a socket pair: it puts bytes in at the peer end, calls
// echo_exchange on the server end while standard output is captured, then compares the return
// value, the printed text and the bytes that come back. The echo_output is carried from call to
// call and holds, between start and end, what the socket has not taken yet. The tests that need
// such a remainder open a tighter pair of their own.
class EchoExchange : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(small_socket_pair(fds, 1 << 20)); }
  // A test that closes the peer itself sets fds[1] to -1, so that the descriptor is not closed
  // twice.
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
  // Stops early on a close or an error and returns the shorter string, which then fails the
  // caller's comparison.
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
  // The explicit 12 keeps the bytes from the NUL on (7 + 1 + 4); the printed line ends before the
  // NUL, the echo does not.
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
  // The second line must hold 2000 bytes, with none of the 8000 from the first receive showing
  // after them.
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
  // 11 is EAGAIN on Linux.
  EXPECT_EQ(GetCapturedStdout(), "ERROR AL LLAMAR AL RECV:: 11\n");
}

TEST_F(EchoExchange, KeepsWhatTheSocketDidNotTakeUntilItIsSent) {
  int tight[2];
  ASSERT_TRUE(small_socket_pair(tight, 2048));
  const SOCKET server_end = (SOCKET)tight[0];
  std::string block;
  for (int i = 0; i < 8000; i++) {
    // The pattern repeats only every 251 bytes, so a lost or repeated stretch shows unless its
    // length is a multiple of 251.
    block += (char)(i * 31 % 251);
  }
  ASSERT_EQ(send((SOCKET)tight[1], block.data(), 8000, 0), 8000);

  CaptureStdout();
  EXPECT_EQ(echo_exchange(server_end, &output), 8000);
  GetCapturedStdout();
  // Without a remainder the loop below would not exercise send_pending.
  ASSERT_GT(output.end - output.start, 0) << "the socket took it all";
  std::string echoed;
  // Reading comes first in each round, as it makes the room send_pending needs; the cap ends a run
  // that makes no progress.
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
  // The bytes sent before the close can still be received, so only the send fails, with 32
  // (EPIPE), and the result is 0 despite the 3 bytes read.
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
  // Also fails if the loop ran to its cap without filling the socket.
  ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ASSERT_EQ(send(peer_end, "abc", 3, 0), 3);

  CaptureStdout();
  // The result counts the bytes received, though none of them has left yet.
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
