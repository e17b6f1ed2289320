// Plain POSIX helpers for tests that otherwise see only the socket layer's
// names.
#ifndef TESTS_LOOPBACK_H
#define TESTS_LOOPBACK_H

#include <string>

// A TCP port on 127.0.0.1 that nothing was bound to a moment ago.
int free_port();
bool can_connect(int port);
// True when a server could bind the port of every interface now: nothing
// listens on it (connections of the past may linger on it).
bool port_free(int port);
bool send_datagram(int port, const std::string &bytes);

// A connected pair of local stream sockets; the first is non-blocking and
// sends through a buffer of about send_buffer bytes. False on failure.
bool small_socket_pair(int fds[2], int send_buffer);
// A connected pair of TCP sockets on 127.0.0.1, the first set up as the
// server sets up its clients (non-blocking, no Nagle delay) with a send
// buffer of about send_buffer bytes, the second with a receive buffer of
// about receive_buffer bytes. False on failure.
bool tcp_socket_pair(int fds[2], int send_buffer, int receive_buffer);
// What arrives of the next count bytes on a socket within the time limit.
std::string receive_within(int fd, size_t count, int limit_ms);
void close_descriptor(int fd);

// A socket listening on the port of every interface, for the life of the
// object.
class held_port {
public:
  explicit held_port(int port);
  ~held_port();
  held_port(const held_port &) = delete;
  held_port &operator=(const held_port &) = delete;
  bool held() const { return fd_ >= 0; }

private:
  int fd_;
};

#endif
