// The socket layer over POSIX sockets: Windows Sockets names and results for
// the server's code, built on the system's own calls.
#define SOCKET_LAYER_IMPLEMENTATION
#include "socket_layer.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// The system's request numbers are macros that would replace the layer's
// own names below; keep what is needed under another name.
static const unsigned long SYSTEM_FIONREAD = FIONREAD;
#undef FIONREAD
#undef FIONBIO

namespace socket_layer {

static_assert(sizeof(sockaddr_in) == sizeof(::sockaddr_in),
              "the address record must keep the system's layout");
static_assert(offsetof(sockaddr_in, sin_port) ==
                      offsetof(::sockaddr_in, sin_port) &&
                  offsetof(sockaddr_in, sin_addr) ==
                      offsetof(::sockaddr_in, sin_addr),
              "the address record must keep the system's layout");

static_assert(MSG_MORE == ::MSG_MORE, "send flags are the system's own");

static int last_error;

static int fail_with(int error) {
  last_error = error;
  return SOCKET_ERROR;
}

static int fail(void) { return fail_with(errno); }

// Socket values are the descriptors themselves; a value that cannot be one
// fails as a stale handle would.
static int descriptor_of(SOCKET s) {
  return s <= (SOCKET)INT_MAX ? (int)s : -1;
}

// A descriptor held on the null device so that, when every other one is in
// use, a waiting connection can still be taken and closed (see accept).
static int spare_descriptor = -1;

static int open_null_device(void) {
  return open("/dev/null", O_RDWR | O_CLOEXEC);
}

// What a process needs before its first socket, whoever started it.
static void prepare_process(void) {
  // A standard descriptor left closed by whoever started the server would
  // be the next socket's value, and the console would then write to that
  // socket: a client would receive other clients' data. The null device
  // takes each such place first, so the console text goes nowhere.
  // Taken in ascending order, each closed one is the lowest free value.
  for (int standard = 0; standard <= 2; standard++) {
    if (fcntl(standard, F_GETFD) < 0) {
      (void)open("/dev/null", O_RDWR);
    }
  }
  // A console whose reader has gone must not end the server: the write
  // fails and that line is lost. Sockets already send without the signal.
  (void)std::signal(SIGPIPE, SIG_IGN);
  if (spare_descriptor < 0) {
    spare_descriptor = open_null_device();
  }
}

int WSAStartup(WORD requested_version, WSADATA *data) {
  prepare_process();
  const WORD highest = 0x0202;
  const unsigned major = requested_version & 0xff;
  const unsigned minor = requested_version >> 8;
  if (major < 1) {
    return WSAVERNOTSUPPORTED;
  }
  const bool above_highest = major > 2 || (major == 2 && minor > 2);
  data->wVersion = above_highest ? highest : requested_version;
  data->wHighVersion = highest;
  return 0;
}

int WSACleanup(void) { return 0; }

int WSAGetLastError(void) { return last_error; }

SOCKET socket(int family, int type, int protocol) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    fail();
    return INVALID_SOCKET;
  }
  if (type == SOCK_STREAM) {
    // A restarted server must get its port back at once while its old
    // connections sit in TIME_WAIT; bind still fails while another socket
    // listens on the port. Not for datagrams, where it would let two
    // sockets share the port.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  return (SOCKET)fd;
}

int bind(SOCKET s, const sockaddr *address, int length) {
  if (length < 0) {
    return fail_with(EINVAL);
  }
  if (::bind(descriptor_of(s), reinterpret_cast<const ::sockaddr *>(address),
             (socklen_t)length) != 0) {
    return fail();
  }
  return 0;
}

int listen(SOCKET s, int backlog) {
  return ::listen(descriptor_of(s), backlog) == 0 ? 0 : fail();
}

// The connection that could not be accepted would stay first in the queue,
// keeping the listening socket readable: the wait would return at once for
// ever, and its client would hang. With the spare descriptor let go it can
// be taken, and closed, so that its client sees the end.
static void turn_away_waiting_connection(int listen_fd) {
  if (spare_descriptor >= 0) {
    ::close(spare_descriptor);
  }
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
  }
  spare_descriptor = open_null_device();
}

SOCKET accept(SOCKET s, sockaddr *address, int *length) {
  socklen_t size = length != nullptr && *length > 0 ? (socklen_t)*length : 0;
  const int fd =
      ::accept4(descriptor_of(s), reinterpret_cast<::sockaddr *>(address),
                address != nullptr ? &size : nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    fail();
    if (out_of_resources(last_error)) {
      turn_away_waiting_connection(descriptor_of(s));
    }
    return INVALID_SOCKET;
  }
  if (length != nullptr) {
    *length = (int)size;
  }
  return (SOCKET)fd;
}

int recv(SOCKET s, char *buffer, int length, int flags) {
  if (length < 0) {
    return fail_with(EINVAL);
  }
  const ssize_t count = ::recv(descriptor_of(s), buffer, (size_t)length, flags);
  return count < 0 ? fail() : (int)count;
}

int send(SOCKET s, const char *buffer, int length, int flags) {
  if (length < 0) {
    return fail_with(EINVAL);
  }
  // A peer that has gone must give an error result, not a SIGPIPE that
  // ends the server.
  const ssize_t count =
      ::send(descriptor_of(s), buffer, (size_t)length, flags | MSG_NOSIGNAL);
  return count < 0 ? fail() : (int)count;
}

int closesocket(SOCKET s) {
  return ::close(descriptor_of(s)) == 0 ? 0 : fail();
}

int ioctlsocket(SOCKET s, long command, u_long *argument) {
  if ((command != FIONBIO && command != FIONREAD) || argument == nullptr) {
    return fail_with(EINVAL);
  }
  const int fd = descriptor_of(s);
  if (command == FIONREAD) {
    int waiting = 0;
    if (ioctl(fd, SYSTEM_FIONREAD, &waiting) != 0) {
      return fail();
    }
    *argument = (u_long)waiting;
    return 0;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    return fail();
  }
  const int wanted = *argument != 0 ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return fcntl(fd, F_SETFL, wanted) == 0 ? 0 : fail();
}

// Levels and option numbers are the system's own (IPPROTO_TCP 6,
// TCP_NODELAY 1 agree on both platforms).
int setsockopt(SOCKET s, int level, int name, const char *value, int length) {
  if (length < 0) {
    return fail_with(EINVAL);
  }
  return ::setsockopt(descriptor_of(s), level, name, value,
                      (socklen_t)length) == 0
             ? 0
             : fail();
}

// select() over poll(2): every member is watched whatever its value, unlike
// the system select, whose sets stop at descriptor 1023.
namespace {

struct watched_sets {
  fd_set *sets[3];
  short events[3];
  short ready_when[3];
};

long long now_ms(void) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int timeout_ms(const timeval *timeout) {
  if (timeout == nullptr) {
    return -1;
  }
  const long long ms =
      (long long)timeout->tv_sec * 1000 + (timeout->tv_usec + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : ms < 0 ? 0 : (int)ms;
}

// A signal (the server stopped and resumed from its terminal) is not a
// failed wait: wait again for what is left of the time-out.
int poll_restarting(pollfd *entries, nfds_t count, int wait_ms) {
  const long long deadline = wait_ms < 0 ? 0 : now_ms() + wait_ms;
  for (;;) {
    const int result = poll(entries, count, wait_ms);
    if (result >= 0 || errno != EINTR) {
      return result;
    }
    if (wait_ms >= 0) {
      const long long left = deadline - now_ms();
      wait_ms = left > 0 ? (int)left : 0;
    }
  }
}

} // namespace

int select(int nfds, fd_set *readable, fd_set *writable, fd_set *exceptional,
           const timeval *timeout) {
  (void)nfds; // every member is watched, as Windows Sockets does
  const watched_sets watch = {
      {readable, writable, exceptional},
      {POLLIN, POLLOUT, POLLPRI},
      {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLHUP | POLLERR, POLLPRI}};
  pollfd entries[3 * SET_CAPACITY];
  nfds_t count = 0;
  for (int k = 0; k < 3; k++) {
    const fd_set *set = watch.sets[k];
    for (unsigned i = 0; set != nullptr && i < set->fd_count; i++) {
      entries[count].fd = descriptor_of(set->fd_array[i]);
      entries[count].events = watch.events[k];
      entries[count].revents = 0;
      count++;
    }
  }
  if (count == 0) {
    return fail_with(WSAEINVAL);
  }
  if (poll_restarting(entries, count, timeout_ms(timeout)) < 0) {
    return fail();
  }
  for (nfds_t e = 0; e < count; e++) {
    if (entries[e].fd < 0 || (entries[e].revents & POLLNVAL) != 0) {
      return fail_with(ENOTSOCK);
    }
  }
  // Keep in each set only its ready members, in their order.
  int ready = 0;
  nfds_t e = 0;
  for (int k = 0; k < 3; k++) {
    fd_set *set = watch.sets[k];
    if (set == nullptr) {
      continue;
    }
    unsigned kept = 0;
    for (unsigned i = 0; i < set->fd_count; i++, e++) {
      if ((entries[e].revents & watch.ready_when[k]) != 0) {
        set->fd_array[kept++] = set->fd_array[i];
      }
    }
    set->fd_count = kept;
    ready += (int)kept;
  }
  return ready;
}

} // namespace socket_layer
