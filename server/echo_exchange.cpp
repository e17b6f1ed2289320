#include "echo_exchange.h"

#include "../setup/console.h"
#include "data_text.h"

static char data_text[DATA_TEXT_CAPACITY];

int send_pending(SOCKET client_socket, echo_output *output) {
  const int sent = send(client_socket, output->echo_buffer + output->start,
                        output->end - output->start, 0);
  if (sent == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK) {
      return output->end - output->start;
    }
    console_print("ERROR AL LLAMAR AL SEND: %d\n", error);
    return SOCKET_ERROR;
  }
  output->start += sent;
  return output->end - output->start;
}

int echo_exchange(SOCKET client_socket, echo_output *output) {
  const int count =
      recv(client_socket, output->echo_buffer, ECHO_BUFFER_SIZE, 0);
  if (count == SOCKET_ERROR) {
    console_print("ERROR AL LLAMAR AL RECV:: %d\n", WSAGetLastError());
    return 0;
  }
  if (count == 0) {
    return 0;
  }
  format_data_text(output->echo_buffer, count, data_text);
  // Windows keeps socket handles within 32 bits, so the cast loses nothing.
  console_print("LO QUE MANDA EL CLIENTE DEL SOCKET %d ES:   %s\n",
                (int)client_socket, data_text);
  output->start = 0;
  output->end = count;
  if (send_pending(client_socket, output) == SOCKET_ERROR) {
    return 0;
  }
  return count;
}
