#ifndef SETUP_PASSIVE_SOCKET_H
#define SETUP_PASSIVE_SOCKET_H

#include "socket_layer.h"

// Start the socket layer, open a socket on the service's port of every IPv4
// interface and announce it. Return the socket, or FAILED_SOCKET after
// printing the failing call's error, if it has one.
SOCKET open_tcp_listener(const char *service, int backlog);
SOCKET open_udp_endpoint(const char *service);

#endif
