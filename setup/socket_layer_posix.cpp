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
#include <sys/epoll.h>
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

// The epoll instance behind select (see there).
static int watcher = -1;

static bool open_watcher(void) {
  if (watcher < 0) {
    watcher = epoll_create1(EPOLL_CLOEXEC);
  }
  return watcher >= 0;
}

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
  // Opened now rather than at the first wait, so that a running server
  // holds the same descriptors from its first line on.
  (void)open_watcher();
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

// select() over epoll(7): every member is watched whatever its value,
// unlike the system select, whose sets stop at descriptor 1023; and the
// sockets stay registered from one wait to the next, so that a wait costs
// in proportion to what changed and what is ready. poll(2), handed every
// socket on every call, spent most of a busy server's time walking the
// sockets that were not ready. A socket must be closed with closesocket,
// which drops its registration, as Windows Sockets requires of its own
// handles.
namespace {

const unsigned SET_EVENTS[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};
// The system reports a hang-up or an error whatever was asked for.
const unsigned READY_WHEN[3] = {EPOLLIN | EPOLLHUP | EPOLLERR,
                                EPOLLOUT | EPOLLHUP | EPOLLERR, EPOLLPRI};
const unsigned MOST_WATCHED = 3 * SET_CAPACITY;

struct watch {
  int fd;
  unsigned events;
  unsigned ready;
};

// The registered sockets, in ascending order of value.
watch registered[MOST_WATCHED];
unsigned registered_count = 0;

// The position of fd in the ordered list, or where it would go.
unsigned position_of(const watch *list, unsigned count, int fd) {
  unsigned low = 0, high = count;
  while (low < high) {
    const unsigned middle = (low + high) / 2;
    if (list[middle].fd < fd) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

int change(int operation, const watch &w) {
  epoll_event event = {};
  event.events = w.events;
  event.data.fd = w.fd;
  return epoll_ctl(watcher, operation, w.fd, &event);
}

// A value closed without closesocket and open again has lost its
// registration; one registered already is changed instead of added.
bool register_one(const watch &w, bool known) {
  return change(known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, w) == 0 ||
         change(known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, w) == 0;
}

// Lets go of every registration, so that nothing stale can wake a wait.
void forget_all(const watch *wanted, unsigned count) {
  for (unsigned i = 0; i < registered_count; i++) {
    change(EPOLL_CTL_DEL, registered[i]);
  }
  for (unsigned i = 0; i < count; i++) {
    change(EPOLL_CTL_DEL, wanted[i]);
  }
  registered_count = 0;
}

// Brings the registrations to what is wanted (in ascending order); false,
// with errno set and nothing registered, when a member cannot be watched.
bool register_wanted(const watch *wanted, unsigned count) {
  unsigned r = 0;
  for (unsigned w = 0; w < count; w++) {
    for (; r < registered_count && registered[r].fd < wanted[w].fd; r++) {
      change(EPOLL_CTL_DEL, registered[r]);
    }
    const bool known = r < registered_count && registered[r].fd == wanted[w].fd;
    if ((!known || registered[r].events != wanted[w].events) &&
        !register_one(wanted[w], known)) {
      const int error = errno;
      forget_all(wanted, count);
      errno = error;
      return false;
    }
    r += known;
  }
  for (; r < registered_count; r++) {
    change(EPOLL_CTL_DEL, registered[r]);
  }
  for (unsigned w = 0; w < count; w++) {
    registered[w] = wanted[w];
  }
  registered_count = count;
  return true;
}

// The members of the sets in ascending order of value, each with the
// events its sets ask for.
unsigned wanted_of(fd_set *const sets[3], watch *wanted) {
  unsigned count = 0;
  for (int k = 0; k < 3; k++) {
    for (unsigned i = 0; sets[k] != nullptr && i < sets[k]->fd_count; i++) {
      const int fd = descriptor_of(sets[k]->fd_array[i]);
      const unsigned at = position_of(wanted, count, fd);
      if (at == count || wanted[at].fd != fd) {
        for (unsigned j = count; j > at; j--) {
          wanted[j] = wanted[j - 1];
        }
        wanted[at] = {fd, 0, 0};
        count++;
      }
      wanted[at].events |= SET_EVENTS[k];
    }
  }
  return count;
}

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
int wait_restarting(epoll_event *events, int most, int wait_ms) {
  const long long deadline = wait_ms < 0 ? 0 : now_ms() + wait_ms;
  for (;;) {
    const int result = epoll_wait(watcher, events, most, wait_ms);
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
  fd_set *const sets[3] = {readable, writable, exceptional};
  watch wanted[MOST_WATCHED];
  const unsigned count = wanted_of(sets, wanted);
  if (count == 0) {
    return fail_with(WSAEINVAL);
  }
  if (wanted[0].fd < 0) { // in ascending order: a value no socket can have
    return fail_with(ENOTSOCK);
  }
  if (!open_watcher() || !register_wanted(wanted, count)) {
    return fail_with(errno == EBADF || errno == EPERM ? ENOTSOCK : errno);
  }
  epoll_event events[MOST_WATCHED];
  const int ready_count =
      wait_restarting(events, (int)count, timeout_ms(timeout));
  if (ready_count < 0) {
    return fail();
  }
  for (int e = 0; e < ready_count; e++) {
    const unsigned at = position_of(wanted, count, events[e].data.fd);
    if (at < count && wanted[at].fd == events[e].data.fd) {
      wanted[at].ready = events[e].events;
    }
  }
  // Keep in each set only its ready members, in their order.
  int ready = 0;
  for (int k = 0; k < 3; k++) {
    fd_set *set = sets[k];
    if (set == nullptr) {
      continue;
    }
    unsigned kept = 0;
    for (unsigned i = 0; i < set->fd_count; i++) {
      const int fd = descriptor_of(set->fd_array[i]);
      if ((wanted[position_of(wanted, count, fd)].ready & READY_WHEN[k]) != 0) {
        set->fd_array[kept++] = set->fd_array[i];
      }
    }
    set->fd_count = kept;
    ready += (int)kept;
  }
  return ready;
}

int closesocket(SOCKET s) {
  // The system drops a closed socket's registration with the waits; the
  // layer's record of it must go too, or its value, taken by a new socket,
  // would pass for registered.
  const int fd = descriptor_of(s);
  const unsigned at = position_of(registered, registered_count, fd);
  if (at < registered_count && registered[at].fd == fd) {
    for (unsigned i = at; i + 1 < registered_count; i++) {
      registered[i] = registered[i + 1];
    }
    registered_count--;
  }
  return ::close(fd) == 0 ? 0 : fail();
}

} // namespace socket_layer
