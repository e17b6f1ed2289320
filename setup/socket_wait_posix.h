// The POSIX socket layer's select, in a file of its own: the wait keeps a
// record of what it has registered with the system, and closesocket must
// be able to strike a socket from that record. Internal to the layer.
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

} // namespace socket_layer

#endif
