// Looking the server up, the same with POSIX sockets and Windows Sockets.
#include <algorithm>
#include <cstring>

#include "platform/bench_platform.h"

namespace {

// Filled by find_server in the order hosts are given, without duplicates; server_addresses returns
// a reference to it, so a later find_server changes what its callers see.
std::vector<server_address> found_addresses;

// "127.0.0.1:9001", "[::1]:9001".
std::string name_of(const sockaddr_storage &address, socklen_t length,
                    int port) {
  char host[128] = "?";
  (void)getnameinfo((const sockaddr *)&address, length, host, sizeof host,
                    nullptr, 0, NI_NUMERICHOST);
  const bool six = address.ss_family == AF_INET6;
  return (six ? "[" : "") + std::string(host) + (six ? "]:" : ":") +
         std::to_string(port);
}

bool same_address(const server_address &a, const server_address &b) {
  // The length goes first: memcmp then reads no further than either lookup filled in. The bytes
  // include the port.
  return a.length == b.length &&
         std::memcmp(&a.address, &b.address, (size_t)a.length) == 0;
}

// Every address of one host, added to found_addresses.
bool find_host(const std::string &host, int port, std::string &why) {
  addrinfo wanted = {};
  wanted.ai_family = AF_UNSPEC;
  // With no socket type set, getaddrinfo may list one address several times, once for each type.
  wanted.ai_socktype = SOCK_STREAM;
  wanted.ai_protocol = IPPROTO_TCP;
  addrinfo *found = nullptr;
  const std::string service = std::to_string(port);
  const int result =
      getaddrinfo(host.c_str(), service.c_str(), &wanted, &found);
  if (result != 0) {
    why = host + ": " + lookup_failure(result);
    return false;
  }
  for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
    // The length check keeps the memcpy below inside sockaddr_storage.
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
        a->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    server_address s = {};
    std::memcpy(&s.address, a->ai_addr, a->ai_addrlen);
    s.length = (socklen_t)a->ai_addrlen;
    s.name = name_of(s.address, s.length, port);
    if (std::none_of(
            found_addresses.begin(), found_addresses.end(),
            [&s](const server_address &f) { return same_address(f, s); })) {
      // Stored by value, so the entry outlives freeaddrinfo. Two names for one host, or one name
      // given twice, leave a single entry.
      found_addresses.push_back(s);
    }
  }
  freeaddrinfo(found);
  return true;
}

} // namespace

// Splits hosts at its commas and stops at the first that fails, with the reason in why; addresses
// found before it stay in the list. "a,,b", "a," and "" are all refused for an empty host.
bool find_server(const std::string &hosts, int port, std::string &why) {
  found_addresses.clear();
  size_t from = 0;
  for (;;) {
    const size_t comma = hosts.find(',', from);
    const std::string host = hosts.substr(
        from, comma == std::string::npos ? std::string::npos : comma - from);
    if (host.empty()) {
      why = "'" + hosts + "': an empty host in the list";
      return false;
    }
    if (!find_host(host, port, why)) {
      return false;
    }
    if (comma == std::string::npos) {
      break;
    }
    from = comma + 1;
  }
  // Reached when lookups succeeded but find_host skipped every result.
  if (found_addresses.empty()) {
    why = hosts + ": no IPv4 or IPv6 address";
    return false;
  }
  return true;
}

const std::vector<server_address> &server_addresses(void) {
  return found_addresses;
}
