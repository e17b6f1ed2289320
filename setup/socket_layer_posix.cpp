// The socket layer over POSIX sockets: Windows Sockets names and results for
// the server's code, built on the system's own calls; the preparation of
// the process that WSAStartup makes; select is in socket_wait_epoll.cpp or
// socket_wait_poll.cpp. Only what every POSIX system has, but for the
// send flags that some lack, each tested for here.
#define SOCKET_LAYER_IMPLEMENTATION
#include "socket_layer.h"
#include "socket_wait_posix.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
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

#ifndef SOCKET_LAYER_NO_MSG_MORE
static_assert(MSG_MORE == ::MSG_MORE, "send flags are the system's own");
#endif

// A send to a peer that has gone must give an error result, not a SIGPIPE
// that ends the server: by a flag of each send where the system has one,
// else by an option of each socket where it has that. (The process ignores
// the signal as well, from WSAStartup on.)
#ifdef MSG_NOSIGNAL
static const int NO_SIGNAL = MSG_NOSIGNAL;
#else
static const int NO_SIGNAL = 0;
#endif

static int last_error;

static int fail_with(int error) {
  last_error = error;
  return SOCKET_ERROR;
}

static int fail(void) { return fail_with(errno); }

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
  // Opened now rather than at the first wait, so that a running server
  // holds the same descriptors from its first line on.
  (void)open_watcher();
}

// A new socket is the server's alone: a program it might start would not
// hold its clients' connections open (set after the call that made it, the
// way every POSIX system allows; the server starts no other thread that
// could start a program in between). Where the system has no send flag
// against SIGPIPE, the socket's own option stands in.
static int prepare_socket(int fd) {
  if (fd >= 0) {
    (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  }
  return fd;
}

// Runs at most once: the process is gone when it returns, if it returns at
// all. The signal's default action is restored first, so that outside a
// PID namespace's first process the process dies by the signal exactly as
// it would have without a handler; the first process of a namespace, for
// which the kernel drops the signal even so, is still here afterwards and
// ends by itself. Console lines are written straight out, so nothing is
// left to flush. It never returns into the wait, which would take the
// interruption for a failure.
static void end_on_signal(int signal_number) {
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  (void)sigaction(signal_number, &default_action, nullptr);
  sigset_t this_one;
  sigemptyset(&this_one);
  sigaddset(&this_one, signal_number);
  (void)sigprocmask(SIG_UNBLOCK, &this_one, nullptr);
  (void)raise(signal_number);
  // Reached in a namespace's first process, which raise does not end.
  // cppcheck-suppress unreachableCode
  _exit(128 + signal_number);
}

void stop_on_request(void) {
  static const int stop_signals[] = {SIGTERM, SIGINT};
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = end_on_signal;
  // While one of them ends the process the other waits, so that the status
  // is the first one's.
  sigemptyset(&action.sa_mask);
  for (const int signal_number : stop_signals) {
    sigaddset(&action.sa_mask, signal_number);
  }
  for (const int signal_number : stop_signals) {
    struct sigaction previous;
    if (sigaction(signal_number, nullptr, &previous) == 0 &&
        previous.sa_handler != SIG_IGN) {
      (void)sigaction(signal_number, &action, nullptr);
    }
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
  const int fd = prepare_socket(::socket(family, type, protocol));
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
  const int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd >= 0) {
    ::close(fd);
  }
  spare_descriptor = open_null_device();
}

SOCKET accept(SOCKET s, sockaddr *address, int *length) {
  socklen_t size = length != nullptr && *length > 0 ? (socklen_t)*length : 0;
  const int fd = prepare_socket(
      ::accept(descriptor_of(s), reinterpret_cast<::sockaddr *>(address),
               address != nullptr ? &size : nullptr));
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
  // NO_SIGNAL is 0 only where the system has no such flag.
  // cppcheck-suppress badBitmaskCheck
  const int send_flags = flags | NO_SIGNAL;
  const ssize_t count =
      ::send(descriptor_of(s), buffer, (size_t)length, send_flags);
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

int select(int nfds, fd_set *readable, fd_set *writable, fd_set *exceptional,
           const timeval *timeout) {
  (void)nfds; // every member is watched, as Windows Sockets does
  fd_set *const sets[3] = {readable, writable, exceptional};
  const int ready = wait_for_sets(sets, timeout);
  return ready < 0 ? fail() : ready;
}

int closesocket(SOCKET s) {
  const int fd = descriptor_of(s);
  forget_registration(fd);
  return ::close(fd) == 0 ? 0 : fail();
}

} // namespace socket_layer
