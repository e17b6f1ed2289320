// An echo server for echo_bench's network tests: epoll, so that it holds
// ten thousand connections at the cost of those that are ready, on any
// IPv4 or IPv6 addresses it is given. It says "listening" on standard
// output once every address listens, and on SIGTERM the bytes it echoed in
// all ("echoed N") as it ends.
//
// Usage: epoll_echo_fixture [--backlog N] [--never-accept] [--reset-at B]
//                           [--pieces B [--nodelay]] PORT ADDRESS...
//   --backlog N     the listen queue (default 4096)
//   --never-accept  listens and never accepts: its queue fills and stays
//                   full
//   --reset-at B    resets each connection (a close with linger 0) once it
//                   has echoed B bytes on it
//   --pieces B      writes each echo B bytes at a time, a send each, as a
//                   server with a small buffer does: without TCP_NODELAY
//                   (Nagle's algorithm on) each piece after the first
//                   waits for the one before to be acknowledged
//   --nodelay       sets TCP_NODELAY on each connection
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t stopped = 0;
unsigned long long echoed_in_all = 0;

struct peer {
  char buffer[4096];
  size_t start = 0, end = 0; // taken, not yet echoed
  unsigned long long echoed = 0;
};

int listen_on(const std::string &address, int port, int backlog) {
  sockaddr_storage where = {};
  socklen_t length = 0;
  auto *four = (sockaddr_in *)&where;
  auto *six = (sockaddr_in6 *)&where;
  if (inet_pton(AF_INET, address.c_str(), &four->sin_addr) == 1) {
    four->sin_family = AF_INET;
    four->sin_port = htons((unsigned short)port);
    length = sizeof *four;
  } else if (inet_pton(AF_INET6, address.c_str(), &six->sin6_addr) == 1) {
    six->sin6_family = AF_INET6;
    six->sin6_port = htons((unsigned short)port);
    length = sizeof *six;
  } else {
    return -1;
  }
  const int fd = socket(where.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (where.ss_family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (fd < 0 || bind(fd, (const sockaddr *)&where, length) != 0 ||
      listen(fd, backlog) != 0) {
    std::perror(address.c_str());
    return -1;
  }
  return fd;
}

void watch(int epoll, int fd, unsigned events, int operation) {
  epoll_event event = {};
  event.events = events;
  event.data.fd = fd;
  epoll_ctl(epoll, operation, fd, &event);
}

void end(int epoll, int fd, std::vector<peer *> &peers, bool reset) {
  if (reset) {
    const linger abrupt = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
  }
  epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  delete peers[(size_t)fd];
  peers[(size_t)fd] = nullptr;
}

// Reads what there is room for and echoes it; false once the connection
// is over (closed, failed, or reset here).
bool serve(int epoll, int fd, peer &p, unsigned long long reset_at,
           size_t pieces) {
  for (;;) {
    if (p.start == p.end) {
      const ssize_t n = recv(fd, p.buffer, sizeof p.buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        return false;
      }
      if (n < 0) {
        watch(epoll, fd, EPOLLIN, EPOLL_CTL_MOD);
        return true;
      }
      p.start = 0;
      p.end = (size_t)n;
    }
    const size_t piece =
        pieces != 0 ? std::min(pieces, p.end - p.start) : p.end - p.start;
    const ssize_t n = send(fd, p.buffer + p.start, piece, MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) {
      watch(epoll, fd, EPOLLOUT, EPOLL_CTL_MOD);
      return true;
    }
    if (n < 0) {
      return false;
    }
    p.start += (size_t)n;
    p.echoed += (unsigned long long)n;
    echoed_in_all += (unsigned long long)n;
    if (reset_at != 0 && p.echoed >= reset_at) {
      return false;
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  int backlog = 4096;
  bool never_accept = false;
  unsigned long long reset_at = 0;
  size_t pieces = 0;
  bool nodelay = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i++) {
    const std::string option = argv[i];
    if (option == "--never-accept") {
      never_accept = true;
    } else if (option == "--backlog" && i + 1 < argc) {
      backlog = std::atoi(argv[++i]);
    } else if (option == "--reset-at" && i + 1 < argc) {
      reset_at = std::strtoull(argv[++i], nullptr, 10);
    } else if (option == "--pieces" && i + 1 < argc) {
      pieces = std::strtoull(argv[++i], nullptr, 10);
    } else if (option == "--nodelay") {
      nodelay = true;
    } else {
      std::fprintf(stderr, "epoll_echo_fixture: '%s'?\n", argv[i]);
      return 2;
    }
  }
  if (argc - i < 2) {
    std::fprintf(stderr, "usage: epoll_echo_fixture [--backlog N] "
                         "[--never-accept] [--reset-at B] [--pieces B "
                         "[--nodelay]] PORT ADDRESS...\n");
    return 2;
  }
  const int port = std::atoi(argv[i++]);
  const int epoll = epoll_create1(0);
  std::vector<int> listeners;
  for (; i < argc; i++) {
    const int fd = listen_on(argv[i], port, backlog);
    if (fd < 0) {
      return 1;
    }
    listeners.push_back(fd);
    if (!never_accept) {
      watch(epoll, fd, EPOLLIN, EPOLL_CTL_ADD);
    }
  }
  struct sigaction stop = {};
  stop.sa_handler = [](int) { stopped = 1; };
  sigaction(SIGTERM, &stop, nullptr);
  // SIGTERM is let in only inside the wait: one that came while the loop
  // served would otherwise be seen by no one, and the wait would block for
  // good on a quiet fixture.
  sigset_t term, open;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &open);
  sigdelset(&open, SIGTERM);
  std::printf("listening\n");
  std::fflush(stdout);
  std::vector<peer *> peers;
  epoll_event events[256];
  for (;;) {
    const int ready = epoll_pwait(epoll, events, 256, -1, &open);
    if (stopped) {
      std::printf("echoed %llu\n", echoed_in_all);
      return 0;
    }
    for (int e = 0; e < ready; e++) {
      const int fd = events[e].data.fd;
      bool listening = false;
      for (const int l : listeners) {
        listening = listening || l == fd;
      }
      if (listening) {
        int taken;
        while ((taken = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
          if ((size_t)taken >= peers.size()) {
            peers.resize((size_t)taken + 1, nullptr);
          }
          peers[(size_t)taken] = new peer;
          const int on = 1;
          if (nodelay) {
            setsockopt(taken, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          }
          watch(epoll, taken, EPOLLIN, EPOLL_CTL_ADD);
        }
      } else if ((size_t)fd < peers.size() && peers[(size_t)fd] != nullptr &&
                 !serve(epoll, fd, *peers[(size_t)fd], reset_at, pieces)) {
        end(epoll, fd, peers, reset_at != 0);
      }
    }
  }
}
