// The socket layer's select over epoll(7), Linux's choice: every member is
// watched whatever its value, unlike the system select, whose sets stop at
// descriptor 1023; and the sockets stay registered from one wait to the
// next, so that a wait costs in proportion to what changed and what is
// ready. poll(2), handed every socket on every call, spent most of a busy
// server's time walking the sockets that were not ready. A socket must be
// closed with closesocket, which drops its registration, as Windows Sockets
// requires of its own handles.
#define SOCKET_LAYER_IMPLEMENTATION
#include "socket_wait_posix.h"

#include <cerrno>
#include <sys/epoll.h>

namespace socket_layer {

namespace {

// The epoll instance behind every wait.
int watcher = -1;

// What each set asks for, and what answers it: the system reports a
// hang-up or an error whatever was asked for.
const unsigned SET_EVENTS[3] = {EPOLLIN, EPOLLOUT, EPOLLPRI};
const unsigned READY_WHEN[3] = {EPOLLIN | EPOLLHUP | EPOLLERR,
                                EPOLLOUT | EPOLLHUP | EPOLLERR, EPOLLPRI};

struct watch {
  int fd;
  unsigned events;
};

// The registered sockets, in ascending order of value.
watch registered[MOST_MEMBERS];
unsigned registered_count = 0;

epoll_event ready_events[MOST_MEMBERS];
int ready_room = 0;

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

int wait_once(int wait_ms) {
  return epoll_wait(watcher, ready_events, ready_room, wait_ms);
}

} // namespace

bool open_watcher(void) {
  if (watcher < 0) {
    watcher = epoll_create1(EPOLL_CLOEXEC);
  }
  return watcher >= 0;
}

int wait_for_sets(fd_set *const sets[3], const timeval *timeout) {
  member members[MOST_MEMBERS];
  const int count = members_of(sets, members);
  if (count < 0) {
    return -1;
  }
  watch wanted[MOST_MEMBERS];
  for (int i = 0; i < count; i++) {
    wanted[i] = {members[i].fd, events_asked(members[i].sets, SET_EVENTS)};
  }
  if (!open_watcher() || !register_wanted(wanted, (unsigned)count)) {
    errno = errno == EBADF || errno == EPERM ? ENOTSOCK : errno;
    return -1;
  }
  ready_room = count;
  const int ready_count = wait_restarting(wait_once, timeout_ms(timeout));
  if (ready_count < 0) {
    return -1;
  }
  for (int e = 0; e < ready_count; e++) {
    member *m = find_member(members, (unsigned)count, ready_events[e].data.fd);
    if (m != nullptr) {
      m->ready |= sets_answered(ready_events[e].events, READY_WHEN);
    }
  }
  return keep_ready(sets, members, (unsigned)count);
}

void forget_registration(int fd) {
  // The system drops a closed socket's registration with the waits; the
  // record of it must go too, or its value, taken by a new socket, would
  // pass for registered.
  const unsigned at = position_of(registered, registered_count, fd);
  if (at < registered_count && registered[at].fd == fd) {
    for (unsigned i = at; i + 1 < registered_count; i++) {
      registered[i] = registered[i + 1];
    }
    registered_count--;
  }
}

} // namespace socket_layer
