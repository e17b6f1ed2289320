// The socket layer's select over poll(2), for POSIX systems without epoll:
// every member is watched whatever its value, as with epoll, but every
// wait hands the system every socket, so a wait costs in proportion to all
// the sockets, not to what is ready. Nothing is kept between waits.
#define SOCKET_LAYER_IMPLEMENTATION
#include "socket_wait_posix.h"

#include <cerrno>
#include <poll.h>

namespace socket_layer {

namespace {

// What each set asks for, and what answers it: the system reports a
// hang-up or an error whatever was asked for.
const unsigned SET_EVENTS[3] = {POLLIN, POLLOUT, POLLPRI};
const unsigned READY_WHEN[3] = {POLLIN | POLLHUP | POLLERR,
                                POLLOUT | POLLHUP | POLLERR, POLLPRI};

pollfd watched[MOST_MEMBERS];
nfds_t watched_count = 0;

int wait_once(int wait_ms) { return poll(watched, watched_count, wait_ms); }

} // namespace

bool open_watcher(void) { return true; }

int wait_for_sets(fd_set *const sets[3], const timeval *timeout) {
  member members[MOST_MEMBERS];
  const int count = members_of(sets, members);
  if (count < 0) {
    return -1;
  }
  for (int i = 0; i < count; i++) {
    watched[i] = {members[i].fd,
                  (short)events_asked(members[i].sets, SET_EVENTS), 0};
  }
  watched_count = (nfds_t)count;
  if (wait_restarting(wait_once, timeout_ms(timeout)) < 0) {
    return -1;
  }
  for (int i = 0; i < count; i++) {
    if ((watched[i].revents & POLLNVAL) != 0) {
      errno = ENOTSOCK; // a member that is no open descriptor
      return -1;
    }
    members[i].ready =
        sets_answered((unsigned short)watched[i].revents, READY_WHEN);
  }
  return keep_ready(sets, members, (unsigned)count);
}

void forget_registration(int) {}

} // namespace socket_layer
