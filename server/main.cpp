// The echo server: one thread waits on the listening socket and every
// client, accepts a pending connection, then gives each ready client one
// echo exchange.
#include <chrono>
#include <cstdlib>

#include "console.h"
#include "passive_socket.h"
#include "socket_layer.h"
#include "client_table.h"
#include "echo_exchange.h"

static const char SERVICE[] = "9001";
static const int BACKLOG = 5;
static const int WAIT_WIDTH = 1000;

// After an accept that failed for want of descriptors or buffers, the
// connection may still wait in the queue and keep the listening socket
// readable, so that every wait would return at once to fail again. The
// listening socket rests this long instead while the clients are served;
// nothing else can free what accept lacks, so a retry now and then is all.
typedef std::chrono::steady_clock rest_clock;
static const int ACCEPT_REST_MS = 100;

// Half a megabyte of exchange buffers: static, as it would not fit every
// thread stack.
static client_table clients;

// Clients are served in ascending order of socket value, whatever order the
// set holds them in.
static void sort_members(fd_set *set) {
  for (unsigned int i = 1; i < set->fd_count; i++) {
    const SOCKET s = set->fd_array[i];
    unsigned int j = i;
    for (; j > 0 && set->fd_array[j - 1] > s; j--) {
      set->fd_array[j] = set->fd_array[j - 1];
    }
    set->fd_array[j] = s;
  }
}

static void drop_client(SOCKET s, fd_set *active_set, fd_set *draining_set) {
  closesocket(s);
  FD_CLR(s, active_set);
  FD_CLR(s, draining_set);
  release_client(&clients, s);
}

// A client with an echo still pending is not read until the echo has gone:
// it is watched for room to write instead.
static int wait_for_sockets(const fd_set *active_set,
                            const fd_set *draining_set, SOCKET listen_socket,
                            long long rest_us, fd_set *ready_set,
                            fd_set *writable_set) {
  *ready_set = *active_set;
  *writable_set = *draining_set;
  for (unsigned int i = 0; i < draining_set->fd_count; i++) {
    FD_CLR(draining_set->fd_array[i], ready_set);
  }
  fd_set *writable = writable_set->fd_count > 0 ? writable_set : NULL;
  if (rest_us <= 0) {
    return select(WAIT_WIDTH, ready_set, writable, NULL, NULL);
  }
  // A resting listening socket is watched only for exceptional conditions,
  // which it never has: the wait always has a socket to watch, as the
  // interface requires, and ends when the rest does.
  FD_CLR(listen_socket, ready_set);
  fd_set resting_set;
  FD_ZERO(&resting_set);
  FD_SET(listen_socket, &resting_set);
  timeval rest = {(long)(rest_us / 1000000), (long)(rest_us % 1000000)};
  return select(WAIT_WIDTH, ready_set, writable, &resting_set, &rest);
}

// What is left of the listening socket's rest, in microseconds; 0 once it
// is over, when no clock is read until the next rest begins.
static long long rest_left_us(rest_clock::time_point *rest_end) {
  if (*rest_end == rest_clock::time_point()) {
    return 0;
  }
  const long long left = std::chrono::duration_cast<std::chrono::microseconds>(
                             *rest_end - rest_clock::now())
                             .count();
  if (left <= 0) {
    *rest_end = rest_clock::time_point();
    return 0;
  }
  return left;
}

// Returns 0 when accepting must rest (see ACCEPT_REST_MS), else 1.
static int accept_client(SOCKET listen_socket, fd_set *active_set) {
  sockaddr_in peer;
  int peer_length = (int)sizeof peer;
  const SOCKET s = accept(listen_socket, (sockaddr *)&peer, &peer_length);
  if (s == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    console_print("Error al llamar a ACCEPT: %d\n", error);
    return out_of_resources(error) ? 0 : 1;
  }
  console_print("COMUNICACION ESTABLECIDA CON CLIENTE\n");
  // A client that does not read its echoes must not hold up the others, so
  // no send may wait; a socket that cannot be made so is not served.
  u_long nonblocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonblocking) == SOCKET_ERROR) {
    closesocket(s);
    return 1;
  }
  // An echo longer than one exchange leaves in pieces, one a pass; with
  // Nagle's rule each later piece would wait for the acknowledgement the
  // client delays (40 ms here, 200 ms on Windows). Without it the echo is
  // only slower, so a failure is let pass.
  const int no_delay = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&no_delay,
             (int)sizeof no_delay);
  FD_SET(s, active_set);
  if (!FD_ISSET(s, active_set) || claim_client(&clients, s) == NULL) {
    // Closed at once, so that the client sees the end instead of hanging.
    FD_CLR(s, active_set);
    closesocket(s);
    console_print("CONEXION CERRADA: LIMITE DE CLIENTES ALCANZADO\n");
  }
  return 1;
}

static void drain_clients(fd_set *writable_set, fd_set *active_set,
                          fd_set *draining_set) {
  sort_members(writable_set);
  for (unsigned int i = 0; i < writable_set->fd_count; i++) {
    const SOCKET s = writable_set->fd_array[i];
    const int pending = send_pending(s, find_client(&clients, s));
    if (pending == SOCKET_ERROR) {
      drop_client(s, active_set, draining_set);
    } else if (pending == 0) {
      FD_CLR(s, draining_set);
    }
  }
}

static void serve_clients(SOCKET listen_socket, fd_set *ready_set,
                          fd_set *active_set, fd_set *draining_set) {
  sort_members(ready_set);
  for (unsigned int i = 0; i < ready_set->fd_count; i++) {
    const SOCKET s = ready_set->fd_array[i];
    if (s == listen_socket) {
      continue;
    }
    echo_output *output = find_client(&clients, s);
    if (echo_exchange(s, output) == 0) {
      drop_client(s, active_set, draining_set);
    } else if (output->end > output->start) {
      FD_SET(s, draining_set);
    }
  }
}

int main(void) {
  // A container's supervisor stops it with SIGTERM and must not have to
  // wait out its grace period and kill it.
  stop_on_request();
  const SOCKET listen_socket = open_tcp_listener(SERVICE, BACKLOG);
  if (listen_socket == FAILED_SOCKET) {
    exit(1);
  }
  console_print("MASCARA SELECT: %d\n", WAIT_WIDTH);

  fd_set active_set;
  fd_set draining_set;
  fd_set ready_set;
  fd_set writable_set;
  FD_ZERO(&active_set);
  FD_SET(listen_socket, &active_set);
  FD_ZERO(&draining_set);
  clear_clients(&clients);
  rest_clock::time_point rest_end; // none yet

  for (;;) {
    if (wait_for_sockets(&active_set, &draining_set, listen_socket,
                         rest_left_us(&rest_end), &ready_set,
                         &writable_set) == SOCKET_ERROR) {
      console_print("Error al llamar a SELECT: %d\n", WSAGetLastError());
      exit(1);
    }
    if (FD_ISSET(listen_socket, &ready_set) &&
        accept_client(listen_socket, &active_set) == 0) {
      rest_end = rest_clock::now() + std::chrono::milliseconds(ACCEPT_REST_MS);
    }
    drain_clients(&writable_set, &active_set, &draining_set);
    serve_clients(listen_socket, &ready_set, &active_set, &draining_set);
  }
}
