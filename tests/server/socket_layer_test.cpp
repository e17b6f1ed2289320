// The socket layer over POSIX sockets, with socket pairs as fixtures.
#define SOCKET_LAYER_IMPLEMENTATION
#include "socket_layer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace sl = socket_layer;

namespace {

// A connected pair of stream sockets, closed with the test, through the
// layer, as every socket the layer has waited on must be.
struct socket_pair {
  // -1 marks an end that is not open. A test that closes an end by itself must store -1 here, or
  // the destructor would close the number again, perhaps after another socket has taken it.
  int fd[2] = {-1, -1};
  socket_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~socket_pair() { close_both(); }
  void close_both() {
    for (int &f : fd) {
      if (f >= 0) {
        sl::closesocket((sl::SOCKET)f);
        f = -1;
      }
    }
  }
  sl::SOCKET operator[](int i) const { return (sl::SOCKET)fd[i]; }
};

sl::fd_set set_of(std::initializer_list<sl::SOCKET> sockets) {
  sl::fd_set set;
  set.fd_count = 0;
  for (sl::SOCKET s : sockets) {
    sl::set_add(s, &set);
  }
  return set;
}

// Keeps the set's own order, so the expectations below check the order of the members as well as
// which they are.
std::vector<sl::SOCKET> members(const sl::fd_set &set) {
  return std::vector<sl::SOCKET>(set.fd_array, set.fd_array + set.fd_count);
}

const timeval no_wait = {0, 0};
const timeval five_seconds = {5, 0};

} // namespace

TEST(SocketLayer, StartupGrantsAtMostVersionTwoTwo) {
  const struct {
    // The low byte is the major version and the high byte the minor: 0x0302 asks for 2.3 and
    // 0x0203 for 3.2, and both must be granted 2.2.
    sl::WORD requested;
    int result;
    sl::WORD granted;
  } cases[] = {
      {0x0202, 0, 0x0202}, {0x0101, 0, 0x0101}, {0x0002, 0, 0x0002},
      {0x0302, 0, 0x0202}, {0x0203, 0, 0x0202},
  };
  for (const auto &c : cases) {
    sl::WSADATA data = {0, 0};
    EXPECT_EQ(sl::WSAStartup(c.requested, &data), c.result) << c.requested;
    EXPECT_EQ(data.wVersion, c.granted) << c.requested;
    EXPECT_EQ(data.wHighVersion, 0x0202);
  }
  sl::WSADATA data = {0, 0};
  EXPECT_NE(sl::WSAStartup(0x0000, &data), 0);
}

TEST(SocketLayer, SelectKeepsExactlyTheReadyMembers) {
  socket_pair a, b, c;
  ASSERT_EQ(write(a.fd[1], "x", 1), 1);
  close(c.fd[1]); // a peer that has gone counts as readable
  c.fd[1] = -1;
  // Nothing was written to b and its peer is still open, so it must drop out, leaving a and c in
  // the order they were added.
  sl::fd_set readable = set_of({a[0], b[0], c[0]});
  EXPECT_EQ(sl::select(1000, &readable, nullptr, nullptr, &five_seconds), 2);
  EXPECT_EQ(members(readable), (std::vector<sl::SOCKET>{a[0], c[0]}));

  sl::fd_set idle = set_of({b[0]});
  EXPECT_EQ(sl::select(1000, &idle, nullptr, nullptr, &no_wait), 0);
  EXPECT_EQ(idle.fd_count, 0u);
}

// A timed wait with nothing ready lasts at least as long as asked: a time-out
// rounded down would turn the tail of every timed wait into waits of no time.
TEST(SocketLayer, ATimedSelectOnAnIdleSocketWaitsAtLeastTheTimeOut) {
  socket_pair idle;
  // These values catch a conversion to whole milliseconds that rounds down: 999 would become 0 and
  // 1500 would become 1.
  for (const long microseconds : {1L, 500L, 999L, 1500L, 100000L}) {
    const timeval timeout = {0, microseconds};
    // Built anew for each wait, because select empties the set when nothing is ready.
    sl::fd_set readable = set_of({idle[0]});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sl::select(1000, &readable, nullptr, nullptr, &timeout), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::microseconds(microseconds)) << microseconds;
    EXPECT_EQ(readable.fd_count, 0u);
  }
}

TEST(SocketLayer, SelectWatchesTheWriteSetAndCountsBothSets) {
  socket_pair a, full;
  // Non-blocking, so that the send fails once the buffer is full; nobody reads the other end, and
  // a blocking send would wait forever.
  u_long on = 1;
  ASSERT_EQ(sl::ioctlsocket(full[0], sl::FIONBIO, &on), 0);
  char block[4096] = {};
  int filled = 0;
  while (filled < 64 * 1024 * 1024 &&
         sl::send(full[0], block, (int)sizeof block, 0) > 0) {
    // A partial send counts as a whole block, which is enough: filled only bounds the loop at 64
    // MiB.
    filled += (int)sizeof block;
  }
  EXPECT_EQ(sl::WSAGetLastError(), sl::WSAEWOULDBLOCK);

  ASSERT_EQ(write(a.fd[1], "x", 1), 1);
  sl::fd_set readable = set_of({a[0], full[0]});
  sl::fd_set writable = set_of({full[0], a[0]});
  // The total is 2 with one socket ready, because a[0] counts once in each set. full[0] has
  // nothing to read and no room to write, so it leaves both.
  EXPECT_EQ(sl::select(1000, &readable, &writable, nullptr, &five_seconds), 2);
  EXPECT_EQ(members(readable), std::vector<sl::SOCKET>{a[0]});
  EXPECT_EQ(members(writable), std::vector<sl::SOCKET>{a[0]});
}

TEST(SocketLayer, SelectFollowsEachSocketFromWaitToWait) {
  // A socket moves from the read set to the write set and back.
  socket_pair a;
  sl::fd_set writable = set_of({a[0]});
  EXPECT_EQ(sl::select(1000, nullptr, &writable, nullptr, &five_seconds), 1);
  sl::fd_set readable = set_of({a[0]});
  // The wait before found a[0] ready for writing. That interest must not carry over: with no byte
  // sent yet, a wait for reading finds nothing.
  EXPECT_EQ(sl::select(1000, &readable, nullptr, nullptr, &no_wait), 0);
  ASSERT_EQ(write(a.fd[1], "x", 1), 1);
  readable = set_of({a[0]});
  EXPECT_EQ(sl::select(1000, &readable, nullptr, nullptr, &five_seconds), 1);

  // A socket that takes the value of one closed after a wait is watched.
  const int old_value = a.fd[0];
  a.close_both();
  socket_pair b;
  // The system gives out the lowest free descriptors, so the new pair normally takes the values
  // just closed. When it does not, there is no reuse to test.
  if (b.fd[0] != old_value && b.fd[1] != old_value) {
    GTEST_SKIP() << "the closed value was not taken again";
  }
  const sl::SOCKET reused = (sl::SOCKET)old_value;
  // Either end of the new pair may have taken the old value; the byte goes in at the opposite end,
  // so that the reused one becomes readable.
  const int other = b.fd[0] == old_value ? b.fd[1] : b.fd[0];
  ASSERT_EQ(write(other, "y", 1), 1);
  readable = set_of({reused});
  EXPECT_EQ(sl::select(1000, &readable, nullptr, nullptr, &five_seconds), 1);
  EXPECT_EQ(members(readable), std::vector<sl::SOCKET>{reused});
}

TEST(SocketLayer, SelectWatchesDescriptorsPastTheSystemSetLimit) {
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Past the 1024 descriptors that glibc's own fd_set holds. A descriptor must be below the soft
  // limit, so this one needs a limit of at least 1501.
  const int high = 1500;
  if (limit.rlim_cur <= (rlim_t)high) {
    // A process may raise its soft limit as far as the hard one without privilege; the raised
    // limit stays for the rest of the process.
    limit.rlim_cur = limit.rlim_max;
    if (limit.rlim_cur <= (rlim_t)high || setrlimit(RLIMIT_NOFILE, &limit)) {
      GTEST_SKIP() << "no descriptor " << high << " here";
    }
  }
  socket_pair pair;
  ASSERT_EQ(dup2(pair.fd[0], high), high);
  ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
  sl::fd_set readable = set_of({(sl::SOCKET)high});
  EXPECT_EQ(sl::select(1000, &readable, nullptr, nullptr, &five_seconds), 1);
  EXPECT_EQ(members(readable), std::vector<sl::SOCKET>{(sl::SOCKET)high});
  // The duplicate is not one of the pair's own numbers, so the pair's destructor would leave it
  // open.
  sl::closesocket((sl::SOCKET)high);
}

TEST(SocketLayer, ASignalDuringTheWaitIsNotAFailure) {
  struct sigaction action = {};
  // An empty handler is needed: the default action of SIGUSR1 would end the process, and an
  // ignored signal would not interrupt the wait.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0); // no SA_RESTART

  socket_pair pair;
  const pthread_t waiter = pthread_self();
  // The signal comes after about 100 ms and the byte after about 200 ms, so a select that gave up
  // at the signal would return with nothing ready.
  std::thread nudger([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(waiter, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(write(pair.fd[1], "x", 1), 1);
  });
  sl::fd_set readable = set_of({pair[0]});
  const timeval limit = {10, 0};
  const int result = sl::select(1000, &readable, nullptr, nullptr, &limit);
  // Joined before the old action is restored, so that the signal cannot arrive once the empty
  // handler is gone.
  nudger.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(members(readable), std::vector<sl::SOCKET>{pair[0]});
}

TEST(SocketLayer, FailuresGiveErrorResultsAndNumbers) {
  // With no socket to watch and no time limit nothing could end the wait, so select must refuse it
  // at once.
  sl::fd_set empty = set_of({});
  EXPECT_EQ(sl::select(1000, &empty, nullptr, nullptr, nullptr),
            sl::SOCKET_ERROR);
  EXPECT_EQ(sl::WSAGetLastError(), EINVAL);

  socket_pair pair;
  close(pair.fd[1]);
  pair.fd[1] = -1;
  // Without the layer's protection this send would end the test process.
  EXPECT_EQ(sl::send(pair[0], "x", 1, 0), sl::SOCKET_ERROR);
  EXPECT_EQ(sl::WSAGetLastError(), EPIPE);

  socket_pair idle;
  u_long on = 1;
  ASSERT_EQ(sl::ioctlsocket(idle[0], sl::FIONBIO, &on), 0);
  char byte;
  EXPECT_EQ(sl::recv(idle[0], &byte, 1, 0), sl::SOCKET_ERROR);
  EXPECT_EQ(sl::WSAGetLastError(), sl::WSAEWOULDBLOCK);

  // idle[0] is a connected socket and not a listening one, so accept has to fail; the test asks
  // only for some nonzero error number.
  EXPECT_EQ(sl::accept(idle[0], nullptr, nullptr), sl::INVALID_SOCKET);
  EXPECT_NE(sl::WSAGetLastError(), 0);
}
