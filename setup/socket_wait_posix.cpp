// The socket layer's select, over epoll(7): every member is watched whatever
// its value, unlike the system select, whose sets stop at descriptor 1023; and
// the sockets stay registered from one wait to the next, so that a wait costs
// in proportion to what changed and what is ready. poll(2), handed every
// socket on every call, spent most of a busy server's time walking the
// sockets that were not ready. A socket must be closed with closesocket,
// which drops its registration, as Windows Sockets requires of its own
// handles.
#define SOCKET_LAYER_IMPLEMENTATION
#include "socket_wait_posix.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <sys/epoll.h>

namespace socket_layer {

namespace {

// The epoll instance behind every wait.
int watcher = -1;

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

bool open_watcher(void) {
  if (watcher < 0) {
    watcher = epoll_create1(EPOLL_CLOEXEC);
  }
  return watcher >= 0;
}

int wait_for_sets(fd_set *const sets[3], const timeval *timeout) {
  watch wanted[MOST_WATCHED];
  const unsigned count = wanted_of(sets, wanted);
  if (count == 0) {
    errno = WSAEINVAL;
    return -1;
  }
  if (wanted[0].fd < 0) { // in ascending order: a value no socket can have
    errno = ENOTSOCK;
    return -1;
  }
  if (!open_watcher() || !register_wanted(wanted, count)) {
    errno = errno == EBADF || errno == EPERM ? ENOTSOCK : errno;
    return -1;
  }
  epoll_event events[MOST_WATCHED];
  const int ready_count =
      wait_restarting(events, (int)count, timeout_ms(timeout));
  if (ready_count < 0) {
    return -1;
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
