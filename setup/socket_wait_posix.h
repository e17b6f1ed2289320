// The POSIX socket layer's select, behind three calls: the layer itself
// needs no more of it, and each mechanism the wait can be built on
// (socket_wait_epoll.cpp, socket_wait_poll.cpp) is a file of its own,
// picked in CMake. What every mechanism shares, reading the sets and
// writing back what is ready, is below and in socket_wait_sets.cpp.
// Internal to the layer.
#ifndef SETUP_SOCKET_WAIT_POSIX_H
#define SETUP_SOCKET_WAIT_POSIX_H

#include <climits>

#include "socket_layer.h"

namespace socket_layer {

// Socket values are the descriptors themselves; a value that cannot be one
// fails as a stale handle would.
inline int descriptor_of(SOCKET s) {
  return s <= (SOCKET)INT_MAX ? (int)s : -1;
}

// Opens what the waits are built on, once; false when it cannot be had.
bool open_watcher(void);

// select's work on the read, write and exception sets (any may be null):
// the count of ready members, each set left holding only its own; or -1
// with errno set to the error number select reports.
int wait_for_sets(fd_set *const sets[3], const timeval *timeout);

// Forgets the registration of a socket that is about to be closed.
void forget_registration(int fd);

// Shared by the mechanisms.

// A socket of the sets: bit k of `sets` when set k holds it, bit k of
// `ready` when the wait found it ready for what set k asks.
struct member {
  int fd;
  unsigned sets;
  unsigned ready;
};
const unsigned MOST_MEMBERS = 3 * SET_CAPACITY;

// The position of fd among count records (members, or a mechanism's own)
// in ascending order of fd, or where it would go.
template <typename Record>
unsigned position_of(const Record *records, unsigned count, int fd) {
  unsigned low = 0, high = count;
  while (low < high) {
    const unsigned middle = (low + high) / 2;
    if (records[middle].fd < fd) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

// The mechanism's events that ask for what a member's sets ask, given the
// events each set asks for; inline, as it runs for every member of every
// wait.
inline unsigned events_asked(unsigned sets, const unsigned asked[3]) {
  unsigned events = 0;
  for (int k = 0; k < 3; k++) {
    events |= (sets & (1u << k)) != 0 ? asked[k] : 0;
  }
  return events;
}

// The sets that the events the system reported answer, given the events
// that answer each set.
inline unsigned sets_answered(unsigned events, const unsigned answer[3]) {
  unsigned sets = 0;
  for (int k = 0; k < 3; k++) {
    sets |= (events & answer[k]) != 0 ? 1u << k : 0;
  }
  return sets;
}

// The members of the sets in ascending order of descriptor, and their
// count; or -1 with errno set to what select reports for sets it cannot
// wait on (none, or a value that no socket can have).
int members_of(fd_set *const sets[3], member *members);

// The member for fd among count in ascending order, or null.
member *find_member(member *members, unsigned count, int fd);

// Leaves each set holding only its ready members, in their order; the
// count of those kept.
int keep_ready(fd_set *const sets[3], const member *members, unsigned count);

// A time-out in whole milliseconds, rounded up so that a wait never ends
// before it; -1 for none.
int timeout_ms(const timeval *timeout);

// Calls wait_once with what is left of wait_ms (-1: no time-out) until it
// returns anything but a failure interrupted by a signal, and returns that.
int wait_restarting(int (*wait_once)(int wait_ms), int wait_ms);

} // namespace socket_layer

#endif
