// Looking the server up, the same with POSIX sockets and Windows Sockets.
#include <cstring>

#include "bench_platform.h"

namespace {
sockaddr_in server = {};
} // namespace

bool find_server(const std::string &host, int port, std::string &why) {
  addrinfo wanted = {};
  wanted.ai_family = AF_INET;
  wanted.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  const int result = getaddrinfo(host.c_str(), nullptr, &wanted, &found);
  if (result != 0) {
    why = lookup_failure(result);
    return false;
  }
  std::memcpy(&server, found->ai_addr, sizeof server);
  server.sin_port = htons((unsigned short)port);
  freeaddrinfo(found);
  return true;
}

const sockaddr_in &server_address(void) { return server; }
