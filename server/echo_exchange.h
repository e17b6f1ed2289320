#ifndef SERVER_ECHO_EXCHANGE_H
#define SERVER_ECHO_EXCHANGE_H

#include "socket_layer.h"

enum { ECHO_BUFFER_SIZE = 8000 };

// One client's exchange buffer. What the socket layer has not yet taken of
// an echo stays here, from start to end, until the client reads it.
struct echo_output {
  int start;
  int end;
  char echo_buffer[ECHO_BUFFER_SIZE];
};

// Receive what the client has sent (at most ECHO_BUFFER_SIZE bytes), show it
// on the console and send it back. Returns the byte count, or 0 when the
// socket is to be closed (peer closed, receive or send failed). Whatever the
// socket could not take at once is left pending in output.
int echo_exchange(SOCKET client_socket, echo_output *output);

// Send what is pending in output without waiting. Returns the bytes still
// pending, or SOCKET_ERROR after showing the failure.
int send_pending(SOCKET client_socket, echo_output *output);

#endif
