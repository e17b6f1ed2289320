/*
 * Plays one client over a non-blocking TCP socket on the loopback address. The calls with a time
 * limit fix a deadline on entry, try the socket first and poll only on EAGAIN, so partial progress
 * never extends the limit. The descriptor is -1 after a refused connection or a reset, and the
 * destructor closes it otherwise. The free functions at the end combine these calls into echo
 * round trips and into filling a connection that nobody reads.
 */
#include "test_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Never negative, because poll would take a negative time-out as waiting for ever.
int ms_left(clock_type::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
  return left.count() > 0 ? (int)left.count() : 0;
}

// Also true when poll reports an error or hang-up: the next socket call then returns at once and
// tells which it was.
bool wait_ready(int fd, short events, clock_type::time_point deadline) {
  pollfd entry = {fd, events, 0};
  return poll(&entry, 1, ms_left(deadline)) == 1;
}

} // namespace

test_client::test_client(int port, milliseconds connect_limit) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, (const sockaddr *)&address, sizeof address) == 0) {
    return;
  }
  int error = errno;
  // With a limit of 0 the error stays EINPROGRESS and the descriptor is kept, so connected() is
  // true while the connection is still being made. After a wait, SO_ERROR replaces it with 0 or
  // the reason for failure.
  if (error == EINPROGRESS && connect_limit.count() > 0 &&
      wait_ready(fd_, POLLOUT, clock_type::now() + connect_limit)) {
    socklen_t length = sizeof error;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
  }
  if (error != 0 && error != EINPROGRESS) {
    connect_error_ = std::strerror(error);
    close(fd_);
    fd_ = -1;
  }
}

test_client::~test_client() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

bool test_client::send_all(const std::string &bytes, milliseconds limit) {
  const auto deadline = clock_type::now() + limit;
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test program.
    const ssize_t n =
        send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += (size_t)n;
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_ready(fd_, POLLOUT, deadline)) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

size_t test_client::send_until_full(const std::string &pattern, size_t offset,
                                    size_t limit) {
  size_t sent = offset;
  while (sent < limit) {
    // Both offset and limit are positions in the endless stream, not counts. With a 10-byte
    // pattern and sent at 23, sending resumes at its byte 3 and takes at most 7 bytes, up to the
    // pattern's end. The pattern must not be empty, as its size is the divisor.
    const size_t at = sent % pattern.size();
    const size_t length = std::min(pattern.size() - at, limit - sent);
    const ssize_t n = send(fd_, pattern.data() + at, length, MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    sent += (size_t)n;
  }
  return sent - offset;
}

std::string test_client::receive(size_t count, milliseconds limit) {
  const auto deadline = clock_type::now() + limit;
  std::string received;
  char buffer[65536];
  while (received.size() < count) {
    acknowledge_if_asked();
    const ssize_t n =
        recv(fd_, buffer, std::min(sizeof buffer, count - received.size()), 0);
    // A return of 0 is the peer's orderly end and sets no errno, so it is tested before errno is
    // read; what has arrived by then is still returned.
    if (n > 0) {
      received.append(buffer, (size_t)n);
    } else if (n == 0 || errno != EAGAIN ||
               !wait_ready(fd_, POLLIN, deadline)) {
      break;
    }
  }
  return received;
}

bool test_client::ended_by_server(milliseconds limit) {
  const auto deadline = clock_type::now() + limit;
  char byte;
  for (;;) {
    const ssize_t n = recv(fd_, &byte, 1, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      return true;
    }
    // A byte that arrives means the server had more to say, so the answer is false, and that byte
    // is consumed.
    if (n > 0 || errno != EAGAIN || !wait_ready(fd_, POLLIN, deadline)) {
      return false;
    }
  }
}

void test_client::acknowledge_if_asked() const {
  // The option is not kept: the system goes back to delaying, so it is set
  // again before each read, which also sends an acknowledgement held back.
  const int on = 1;
  if (acknowledge_at_once_) {
    setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }
}

void test_client::shutdown_sending() { shutdown(fd_, SHUT_WR); }

void test_client::reset() {
  // Lingering for zero seconds makes close drop unsent data and send a reset.
  const linger abort_on_close = {1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close,
             sizeof abort_on_close);
  close(fd_);
  fd_ = -1;
}

size_t fill_without_reading(test_client &client, const std::string &pattern,
                            size_t limit) {
  size_t sent = 0;
  for (int idle = 0; idle < 5 && sent < limit;) {
    const size_t n = client.send_until_full(pattern, sent, limit);
    sent += n;
    // One refused write may only mean that the server is briefly behind, so five in a row are
    // needed, each followed by 50 ms; any progress starts the count again.
    idle = n == 0 ? idle + 1 : 0;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return sent;
}

bool new_client_echoes(const std::string &bytes) {
  for (int attempt = 0; attempt < 50; attempt++) {
    // Each try needs a fresh connection, since one the server has closed cannot be used again; the
    // pauses add up to one second at most.
    test_client client;
    if (echoes(client, bytes)) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

bool echoes(test_client &client, const std::string &bytes) {
  return client.send_all(bytes) && client.receive(bytes.size()) == bytes;
}
