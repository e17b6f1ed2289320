#include "echo_exchange.h"

#include <cstring>

#include "console.h"
#include "data_text.h"

// Every exchange receives into this one buffer and sends from it; only what
// a socket does not take at once is copied to the client's own buffer. With
// many clients the exchanges then keep touching the same memory, which
// stays in the processor's cache, instead of a buffer per client.
static char received[ECHO_BUFFER_SIZE];
static char data_text[DATA_TEXT_CAPACITY];

// The count of bytes the socket took (0 when it would have to wait), or
// SOCKET_ERROR after showing the failure.
static int send_now(SOCKET client_socket, const char *bytes, int count,
                    int flags) {
  const int sent = send(client_socket, bytes, count, flags);
  if (sent != SOCKET_ERROR) {
    return sent;
  }
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) {
    return 0;
  }
  console_print("ERROR AL LLAMAR AL SEND: %d\n", error);
  return SOCKET_ERROR;
}

int send_pending(SOCKET client_socket, echo_output *output) {
  const int sent = send_now(client_socket, output->echo_buffer + output->start,
                            output->end - output->start, 0);
  if (sent == SOCKET_ERROR) {
    return SOCKET_ERROR;
  }
  output->start += sent;
  return output->end - output->start;
}

// A long echo leaves in pieces of one exchange each. When more of the
// client's bytes already wait to be read, the next pass sends the next
// piece, so this one may be held back to leave with it: one push, one
// wake-up of the client, instead of one a piece. Never otherwise, or the
// piece could wait with nothing to follow it.
static int more_is_waiting(SOCKET client_socket, int count) {
  u_long waiting = 0;
  return MSG_MORE != 0 && count == ECHO_BUFFER_SIZE &&
         ioctlsocket(client_socket, FIONREAD, &waiting) == 0 && waiting > 0;
}

int echo_exchange(SOCKET client_socket, echo_output *output) {
  const int count = recv(client_socket, received, ECHO_BUFFER_SIZE, 0);
  if (count == SOCKET_ERROR) {
    console_print("ERROR AL LLAMAR AL RECV:: %d\n", WSAGetLastError());
    return 0;
  }
  if (count == 0) {
    return 0;
  }
  format_data_text(received, count, data_text);
  // Windows keeps socket handles within 32 bits, so the cast loses nothing.
  console_print("LO QUE MANDA EL CLIENTE DEL SOCKET %d ES:   %s\n",
                (int)client_socket, data_text);
  const int flags = more_is_waiting(client_socket, count) ? MSG_MORE : 0;
  const int sent = send_now(client_socket, received, count, flags);
  if (sent == SOCKET_ERROR) {
    return 0;
  }
  output->start = 0;
  output->end = count - sent;
  memcpy(output->echo_buffer, received + sent, (size_t)(count - sent));
  return count;
}
