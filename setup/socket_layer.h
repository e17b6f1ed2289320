// The socket operations the server is written against. On Windows they are
// the real Windows Sockets 2.2; elsewhere a thin layer of our own gives the
// same names and results over POSIX sockets. This header is the only place
// in setup/ and server/ that knows which platform it is on.
#ifndef SETUP_SOCKET_LAYER_H
#define SETUP_SOCKET_LAYER_H

#ifdef _WIN32

#include <io.h>
#include <winsock2.h>

// Windows Sockets cannot hold a piece of a stream back to leave with the
// next one: with this flag every send leaves as it is.
enum { MSG_MORE = 0 };

// True when a call failed for want of descriptors or buffers: a state that
// lasts until something is released, not a fault of one connection.
inline int out_of_resources(int error) {
  return error == WSAEMFILE || error == WSAENOBUFS;
}

// Writes to standard output what it takes of the text: the count of bytes
// taken, or -1. Standard output is in text mode, so each line end leaves
// as CR LF, as every Windows console program's does.
inline int console_write(const char *text, int length) {
  return _write(1, text, (unsigned)length);
}

// A console program on Windows ends on Ctrl-C and on a stop request by
// itself: there is nothing to set up.
inline void stop_on_request(void) {}

#else

#include <cerrno>
#include <cstring>
// The C library declares its own fd_set, select and FD_* macros (stdlib.h
// pulls them in on glibc). Including them first, once, lets the names below
// take their place for all code that follows without a clash.
#include <sys/select.h>
#include <sys/types.h>

namespace socket_layer {

typedef unsigned int SOCKET;
typedef unsigned short WORD;

const SOCKET INVALID_SOCKET = ~0u;
const int SOCKET_ERROR = -1;
const int AF_INET = 2;
const int SOCK_STREAM = 1;
const int SOCK_DGRAM = 2;
const unsigned int INADDR_ANY = 0;
const long FIONBIO = 1;
const long FIONREAD = 2;
#ifdef SOCKET_LAYER_NO_MSG_MORE
// This system cannot hold a piece of a stream back to leave with the next
// one: with this flag every send leaves as it is.
const int MSG_MORE = 0;
#else
// A send with this flag may be held back to leave with the next send.
const int MSG_MORE = 0x8000;
#endif
const int IPPROTO_TCP = 6;
const int TCP_NODELAY = 1;
const int WSAEWOULDBLOCK = EWOULDBLOCK;
const int WSAEINVAL = EINVAL;
const int WSAVERNOTSUPPORTED = 10092;
const unsigned int SET_CAPACITY = 64;

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
};

struct sockaddr {
  unsigned short sa_family;
  char sa_data[14];
};

struct in_addr {
  unsigned int s_addr;
};

struct sockaddr_in {
  short sin_family;
  unsigned short sin_port;
  in_addr sin_addr;
  char sin_zero[8];
};

// A count followed by the members, as on Windows: membership is by value,
// not by a bit per descriptor, so any socket value fits.
struct fd_set {
  unsigned int fd_count;
  SOCKET fd_array[SET_CAPACITY];
};

int WSAStartup(WORD requested_version, WSADATA *data);
int WSACleanup(void);
int WSAGetLastError(void);

SOCKET socket(int family, int type, int protocol);
int bind(SOCKET s, const sockaddr *address, int length);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr *address, int *length);
int recv(SOCKET s, char *buffer, int length, int flags);
int send(SOCKET s, const char *buffer, int length, int flags);
int closesocket(SOCKET s);
int ioctlsocket(SOCKET s, long command, u_long *argument);
int setsockopt(SOCKET s, int level, int name, const char *value, int length);
int select(int nfds, fd_set *readable, fd_set *writable, fd_set *exceptional,
           const timeval *timeout);

// Writes to standard output what it takes of the text: the count of bytes
// taken, or -1.
int console_write(const char *text, int length);

// Makes SIGTERM and SIGINT end the process also where it is the first
// process of a PID namespace (a container's), whose signals without a
// handler the kernel drops. Elsewhere the process still dies by the signal,
// as it would without this; there it ends with status 128 + the signal
// number, what a shell reports for a process so ended. A signal that the
// process was started with ignored stays ignored.
void stop_on_request(void);

inline unsigned short htons(unsigned short value) {
  const unsigned char bytes[2] = {(unsigned char)(value >> 8),
                                  (unsigned char)value};
  unsigned short result;
  std::memcpy(&result, bytes, sizeof result);
  return result;
}

inline unsigned short ntohs(unsigned short value) { return htons(value); }

// True when a call failed for want of descriptors or buffers: a state that
// lasts until something is released, not a fault of one connection.
inline int out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS ||
         error == ENOMEM;
}

inline int set_has(SOCKET s, const fd_set *set) {
  for (unsigned int i = 0; i < set->fd_count; i++) {
    if (set->fd_array[i] == s) {
      return 1;
    }
  }
  return 0;
}

inline void set_add(SOCKET s, fd_set *set) {
  if (set->fd_count < SET_CAPACITY && !set_has(s, set)) {
    set->fd_array[set->fd_count++] = s;
  }
}

inline void set_remove(SOCKET s, fd_set *set) {
  for (unsigned int i = 0; i < set->fd_count; i++) {
    if (set->fd_array[i] == s) {
      for (; i + 1 < set->fd_count; i++) {
        set->fd_array[i] = set->fd_array[i + 1];
      }
      set->fd_count--;
      return;
    }
  }
}

} // namespace socket_layer

// The layer's own implementation sees the POSIX names as well, so only the
// code written against the layer gets these names in the global scope.
#ifndef SOCKET_LAYER_IMPLEMENTATION
using socket_layer::accept;
using socket_layer::AF_INET;
using socket_layer::bind;
using socket_layer::closesocket;
using socket_layer::console_write;
using socket_layer::FIONBIO;
using socket_layer::FIONREAD;
using socket_layer::htons;
using socket_layer::in_addr;
using socket_layer::INADDR_ANY;
using socket_layer::INVALID_SOCKET;
using socket_layer::ioctlsocket;
using socket_layer::IPPROTO_TCP;
using socket_layer::listen;
using socket_layer::MSG_MORE;
using socket_layer::ntohs;
using socket_layer::out_of_resources;
using socket_layer::recv;
using socket_layer::select;
using socket_layer::send;
using socket_layer::setsockopt;
using socket_layer::SOCK_DGRAM;
using socket_layer::SOCK_STREAM;
using socket_layer::sockaddr;
using socket_layer::sockaddr_in;
using socket_layer::socket;
using socket_layer::SOCKET;
using socket_layer::SOCKET_ERROR;
using socket_layer::stop_on_request;
using socket_layer::TCP_NODELAY;
using socket_layer::WORD;
using socket_layer::WSACleanup;
using socket_layer::WSADATA;
using socket_layer::WSAEWOULDBLOCK;
using socket_layer::WSAGetLastError;
using socket_layer::WSAStartup;

#undef FD_SETSIZE
#undef FD_ZERO
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#define fd_set socket_layer::fd_set
#define FD_SETSIZE 64
#define FD_ZERO(set) ((set)->fd_count = 0)
#define FD_SET(s, set) socket_layer::set_add((s), (set))
#define FD_CLR(s, set) socket_layer::set_remove((s), (set))
#define FD_ISSET(s, set) socket_layer::set_has((s), (set))
#endif

#endif

// The value the setup routines return on failure: the same bits as
// INVALID_SOCKET.
#define FAILED_SOCKET ((SOCKET)-1)

#endif
