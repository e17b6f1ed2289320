// What the POSIX select does the same whatever it waits with: reading the
// sets into one ordered list of members, writing back what is ready, the
// time-out, and a wait that a signal does not end.
#define SOCKET_LAYER_IMPLEMENTATION
#include "socket_wait_posix.h"

#include <cerrno>
#include <ctime>

namespace socket_layer {

namespace {

long long now_ms(void) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

} // namespace

int members_of(fd_set *const sets[3], member *members) {
  unsigned count = 0;
  for (int k = 0; k < 3; k++) {
    for (unsigned i = 0; sets[k] != nullptr && i < sets[k]->fd_count; i++) {
      const int fd = descriptor_of(sets[k]->fd_array[i]);
      const unsigned at = position_of(members, count, fd);
      if (at == count || members[at].fd != fd) {
        for (unsigned j = count; j > at; j--) {
          members[j] = members[j - 1];
        }
        members[at] = {fd, 0, 0};
        count++;
      }
      members[at].sets |= 1u << k;
    }
  }
  if (count == 0) {
    errno = WSAEINVAL; // Windows Sockets refuses a wait on nothing
    return -1;
  }
  if (members[0].fd < 0) { // in ascending order: a value no socket can have
    errno = ENOTSOCK;
    return -1;
  }
  return (int)count;
}

member *find_member(member *members, unsigned count, int fd) {
  const unsigned at = position_of(members, count, fd);
  return at < count && members[at].fd == fd ? &members[at] : nullptr;
}

int keep_ready(fd_set *const sets[3], const member *members, unsigned count) {
  int ready = 0;
  for (int k = 0; k < 3; k++) {
    fd_set *set = sets[k];
    if (set == nullptr) {
      continue;
    }
    unsigned kept = 0;
    for (unsigned i = 0; i < set->fd_count; i++) {
      const int fd = descriptor_of(set->fd_array[i]);
      if ((members[position_of(members, count, fd)].ready & (1u << k)) != 0) {
        set->fd_array[kept++] = set->fd_array[i];
      }
    }
    set->fd_count = kept;
    ready += (int)kept;
  }
  return ready;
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
int wait_restarting(int (*wait_once)(int wait_ms), int wait_ms) {
  const long long deadline = wait_ms < 0 ? 0 : now_ms() + wait_ms;
  for (;;) {
    const int result = wait_once(wait_ms);
    if (result >= 0 || errno != EINTR) {
      return result;
    }
    if (wait_ms >= 0) {
      const long long left = deadline - now_ms();
      wait_ms = left > 0 ? (int)left : 0;
    }
  }
}

} // namespace socket_layer
