// A reference echo server near what one thread can do on loopback, for
// comparison only: epoll, 64 KiB buffers, backpressure, no console.
// Usage: baseline_echo [PORT (default 9101)]
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Echoes bytes on one thread: main accepts clients on the loopback address and keeps a
// heap-allocated peer for each in a vector indexed by descriptor. Received bytes go straight to
// flush, which sends them and switches the descriptor's epoll interest between reading and
// writing. A connection therefore waits for one or the other, not both, and recv runs only when
// the buffer holds nothing unsent.
struct peer {
  char buffer[65536];
  size_t start = 0, end = 0; // bytes received, not yet sent back
};

void watch(int epoll, int fd, unsigned events, int operation) {
  epoll_event event = {};
  event.events = events;
  event.data.fd = fd;
  epoll_ctl(epoll, operation, fd, &event);
}

// Sends what is held; while anything is left, stop reading and wait for
// room to write.
bool flush(int epoll, int fd, peer &p) {
  while (p.start < p.end) {
    // With MSG_NOSIGNAL a client that has gone gives an error here; without it, SIGPIPE would end
    // the whole server.
    const ssize_t n =
        send(fd, p.buffer + p.start, p.end - p.start, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN) {
        // The unsent rest stays between start and end, which is how main knows to call flush again
        // at the next event instead of recv.
        watch(epoll, fd, EPOLLOUT, EPOLL_CTL_MOD);
        return true;
      }
      return false;
    }
    p.start += (size_t)n;
  }
  p.start = p.end = 0;
  watch(epoll, fd, EPOLLIN, EPOLL_CTL_MOD);
  return true;
}

} // namespace

int main(int argc, char **argv) {
  const int port = argc > 1 ? (int)std::strtol(argv[1], nullptr, 10) : 9101;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (const sockaddr *)&address, sizeof address) != 0 ||
      listen(listener, 1024) != 0) {
    return 1;
  }
  const int epoll = epoll_create1(0);
  watch(epoll, listener, EPOLLIN, EPOLL_CTL_ADD);
  std::vector<peer *> peers;
  epoll_event events[256];
  for (;;) {
    const int ready = epoll_wait(epoll, events, 256, -1);
    for (int i = 0; i < ready; i++) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        // Takes every waiting client; the listener is non-blocking, so accept4 fails and ends the
        // loop once the queue is empty.
        for (int client; (client = accept4(listener, nullptr, nullptr,
                                           SOCK_NONBLOCK)) >= 0;) {
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          if ((size_t)client >= peers.size()) {
            peers.resize((size_t)client + 1, nullptr);
          }
          peers[(size_t)client] = new peer;
          watch(epoll, client, EPOLLIN, EPOLL_CTL_ADD);
        }
        continue;
      }
      peer &p = *peers[(size_t)fd];
      bool alive = true;
      if (p.end > p.start) {
        alive = flush(epoll, fd, p);
      } else {
        const ssize_t n = recv(fd, p.buffer, sizeof p.buffer, 0);
        if (n > 0) {
          p.end = (size_t)n;
          alive = flush(epoll, fd, p);
        } else {
          // Zero is the client's orderly close; EAGAIN only means nothing to read yet, so the
          // connection stays.
          alive = n < 0 && errno == EAGAIN;
        }
      }
      if (!alive) {
        close(fd);
        delete peers[(size_t)fd];
        peers[(size_t)fd] = nullptr;
      }
    }
  }
}
