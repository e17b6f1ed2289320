#include "fake_socket_layer.h"

#include <cstring>

fake_layer_script fake_script;
fake_layer_record fake_record;

namespace socket_layer {

int WSAStartup(WORD, WSADATA *data) {
  fake_record.startups++;
  data->wVersion = fake_script.granted_version;
  return fake_script.startup_result;
}

int WSACleanup(void) { return ++fake_record.cleanups, 0; }

int WSAGetLastError(void) { return FAKE_ERROR; }

SOCKET socket(int, int type, int) {
  fake_record.socket_type = type;
  return fake_script.socket_fails ? INVALID_SOCKET : FAKE_SOCKET;
}

int bind(SOCKET, const sockaddr *address, int length) {
  sockaddr_in record;
  if (length != (int)sizeof record) {
    return SOCKET_ERROR;
  }
  std::memcpy(&record, address, sizeof record);
  fake_record.bound_port = record.sin_port;
  return fake_script.bind_fails ? SOCKET_ERROR : 0;
}

int listen(SOCKET, int backlog) {
  fake_record.listens++;
  fake_record.backlog = backlog;
  return fake_script.listen_fails ? SOCKET_ERROR : 0;
}

SOCKET accept(SOCKET, sockaddr *, int *) { return INVALID_SOCKET; }
int recv(SOCKET, char *, int, int) { return SOCKET_ERROR; }
int send(SOCKET, const char *, int, int) { return SOCKET_ERROR; }
int closesocket(SOCKET) { return 0; }
int ioctlsocket(SOCKET, long, u_long *) { return SOCKET_ERROR; }
int setsockopt(SOCKET, int, int, const char *, int) { return SOCKET_ERROR; }
int select(int, fd_set *, fd_set *, fd_set *, const timeval *) {
  return SOCKET_ERROR;
}

} // namespace socket_layer
