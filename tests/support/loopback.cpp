/*
 * Opens, probes and pairs sockets for tests through plain system calls. The port probes and the
 * datagram sender open a descriptor of their own and close it before they return, the pair makers
 * hand two descriptors to the caller, and held_port keeps one until it is destroyed. Failure shows
 * in the result: false, -1 or a string shorter than asked for.
 */
#include "loopback.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Takes port and host in host byte order, as the INADDR_ constants are, and converts both here.
sockaddr_in address(int port, in_addr_t host) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(host);
  return a;
}

} // namespace

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets bind choose an unused port, which getsockname then reads back into the same
  // structure.
  sockaddr_in a = address(0, INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = -1;
  if (bind(fd, (sockaddr *)&a, sizeof a) == 0 &&
      getsockname(fd, (sockaddr *)&a, &length) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

bool can_connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const sockaddr_in a = address(port, INADDR_LOOPBACK);
  bool connected = connect(fd, (const sockaddr *)&a, sizeof a) == 0;
  if (!connected) {
    // A non-blocking connect becomes writable whether it succeeded or failed, so only SO_ERROR, 0
    // on success, tells the two apart.
    pollfd p = {fd, POLLOUT, 0};
    int error = 1;
    socklen_t length = sizeof error;
    connected = poll(&p, 1, 5000) == 1 &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                error == 0;
  }
  close(fd);
  return connected;
}

bool port_free(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  const sockaddr_in a = address(port, INADDR_ANY);
  const bool bound =
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
      bind(fd, (const sockaddr *)&a, sizeof a) == 0;
  close(fd);
  return bound;
}

bool send_datagram(int port, const std::string &bytes) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in a = address(port, INADDR_LOOPBACK);
  const bool sent =
      sendto(fd, bytes.data(), bytes.size(), 0, (const sockaddr *)&a,
             sizeof a) == (ssize_t)bytes.size();
  close(fd);
  return sent;
}

bool small_socket_pair(int fds[2], int send_buffer) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    return false;
  }
  return setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &send_buffer,
                    sizeof send_buffer) == 0 &&
         fcntl(fds[0], F_SETFL, O_NONBLOCK) == 0;
}

bool tcp_socket_pair(int fds[2], int send_buffer, int receive_buffer) {
  // One thread can play both ends: the kernel completes the connection from the listener's
  // backlog, so connect returns before accept is called. The accepted socket inherits the
  // listener's send buffer size.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = address(0, INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  fds[1] = socket(AF_INET, SOCK_STREAM, 0);
  // Buffer sizes are set before the connection, so that the window is
  // agreed with them.
  const bool made = setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &send_buffer,
                               sizeof send_buffer) == 0 &&
                    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                               sizeof receive_buffer) == 0 &&
                    bind(listener, (sockaddr *)&a, sizeof a) == 0 &&
                    listen(listener, 1) == 0 &&
                    getsockname(listener, (sockaddr *)&a, &length) == 0 &&
                    connect(fds[1], (const sockaddr *)&a, sizeof a) == 0 &&
                    (fds[0] = accept(listener, nullptr, nullptr)) >= 0;
  close(listener);
  const int on = 1;
  // Without made, fds[0] may never have been set, so it is tested first.
  return made && fcntl(fds[0], F_SETFL, O_NONBLOCK) == 0 &&
         setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

std::string receive_within(int fd, size_t count, int limit_ms) {
  std::string bytes;
  pollfd p = {fd, POLLIN, 0};
  // The limit starts again at each poll, so it bounds each silence rather than the whole call. For
  // a count of 70000, a full first read of 65536 leaves at most 4464 for the next, and later bytes
  // stay in the socket.
  while (bytes.size() < count && poll(&p, 1, limit_ms) == 1) {
    char part[65536];
    const ssize_t n =
        recv(fd, part, std::min(sizeof part, count - bytes.size()), 0);
    if (n <= 0) {
      break;
    }
    bytes.append(part, (size_t)n);
  }
  return bytes;
}

void close_descriptor(int fd) { close(fd); }

held_port::held_port(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  // Earlier connections on the port may linger in TIME_WAIT; a listening
  // socket still keeps every other socket off the port.
  const int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = address(port, INADDR_ANY);
  // On failure fd_ becomes -1, which held() reports and the destructor skips.
  if (bind(fd_, (const sockaddr *)&a, sizeof a) != 0 || listen(fd_, 5) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

held_port::~held_port() {
  if (fd_ >= 0) {
    close(fd_);
  }
}
