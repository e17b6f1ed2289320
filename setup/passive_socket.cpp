/*
 * Turns a service text into a bound IPv4 socket, listening if it is TCP, and announces its port on
 * the console. Both public functions run the same sequence, differing only in the transport text,
 * and each step returns FAILED_SOCKET as soon as it fails.
 */
#include "passive_socket.h"

#include <cstring>

#include "console.h"
#include "service_port.h"

static const WORD REQUESTED_VERSION = 0x0202;

static SOCKET open_passive_socket(const char *service, const char *transport,
                                  int backlog) {
  WSADATA layer;
  if (WSAStartup(REQUESTED_VERSION, &layer) != 0) {
    return FAILED_SOCKET;
  }
  // Startup can succeed with a lower version than requested, so the granted one is checked: major
  // in the low byte, minor in the high one. 0x0101 would be refused here, after undoing the
  // startup.
  if ((layer.wVersion & 0xff) != 2 || (layer.wVersion >> 8) != 2) {
    WSACleanup();
    return FAILED_SOCKET;
  }

  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = INADDR_ANY;
  address.sin_port = htons(service_port(service));

  const int datagram = strcmp(transport, "udp") == 0;
  const SOCKET s = socket(AF_INET, datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    console_print("Error al llamar a socket: %d\n", WSAGetLastError());
    return FAILED_SOCKET;
  }
  if (bind(s, (const sockaddr *)&address, (int)sizeof address) ==
      SOCKET_ERROR) {
    console_print("Error al llamar a bind: %d\n", WSAGetLastError());
    return FAILED_SOCKET;
  }
  // A datagram socket skips listen, so the backlog of 0 passed for UDP is never used.
  if (!datagram && listen(s, backlog) == SOCKET_ERROR) {
    console_print("Error al llamar a listen: %d\n", WSAGetLastError());
    return FAILED_SOCKET;
  }

  if (datagram) {
    console_print("SERVIDOR ITERATIVO UDP ESPERANDO EN PTO %u ...........\n\n",
                  (unsigned)ntohs(address.sin_port));
  } else {
    console_print("SERVIDOR ITERATIVO TCP ESPERANDO EN PTO %u ...........\n\n",
                  (unsigned)ntohs(address.sin_port));
  }
  return s;
}

SOCKET open_tcp_listener(const char *service, int backlog) {
  return open_passive_socket(service, "tcp", backlog);
}

SOCKET open_udp_endpoint(const char *service) {
  return open_passive_socket(service, "udp", 0);
}
