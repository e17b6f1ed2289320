// Loaded into the server with LD_PRELOAD by one test only: every accept
// fails for want of buffers, as on a system that has run out of memory for
// sockets, so that the connection stays first in the queue.
#include <cerrno>
#include <sys/socket.h>

extern "C" int accept4(int, sockaddr *, socklen_t *, int) {
  errno = ENOBUFS;
  return -1;
}

extern "C" int accept(int, sockaddr *, socklen_t *) {
  errno = ENOBUFS;
  return -1;
}
