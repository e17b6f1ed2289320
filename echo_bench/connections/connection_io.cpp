#include "connections/connection_io.h"

#include <algorithm>

#include "platform/readiness.h"
#include "verify/connect_verdict.h"
#include "verify/echo_verdict.h"

uint64_t stream_seed(size_t index, unsigned long long made) {
  return 0x5eed0000ull + index + (made << 20);
}

void prepare_connection(connection &c, size_t index, size_t count,
                        size_t made_ahead, bool text) {
  // Up to 64 KiB (large sends keep both ends' cost per byte low), and 16
  // MiB over all the connections.
  const size_t most = std::max<size_t>(
      size_t{4} << 10,
      std::min<size_t>(size_t{64} << 10, (size_t{16} << 20) / count));
  c.out.resize(std::min(made_ahead, most));
  c.pattern = pattern_stream(stream_seed(index, 0), text);
}

bool open_connection(connection &c, uint32_t index, std::string &why) {
  const server_address &to = server_addresses()[c.address];
  c.connect_start = clock_type::now();
  const connect_state state = connect_begin(to, c.fd, why);
  if (c.fd == NO_SOCKET) {
    why = connect_verdict(state, 0, why);
    return false;
  }
  // Being made, it is ready to write once made, or in error.
  c.connecting = state == CONNECTING;
  c.want_write = c.connecting;
  readiness_watch(c.fd, index, c.want_write);
  return true;
}

bool finish_connect(connection &c, std::string &why) {
  const connect_state state = connect_outcome(c.fd, why);
  if (state != CONNECTED) {
    why = connect_verdict(state, seconds_since(c.connect_start), why);
    return false;
  }
  c.connecting = false;
  return true;
}

void drop_connection(connection &c, uint32_t index) {
  if (c.fd != NO_SOCKET) {
    readiness_forget(c.fd, index);
    close_connection(c.fd);
  }
  c.fd = NO_SOCKET;
  c.want_write = false;
}

namespace {

void watch_writes(connection &c, uint32_t index, bool on) {
  if (c.want_write != on) {
    c.want_write = on;
    readiness_watch(c.fd, index, on);
  }
}

} // namespace

bool send_up_to(connection &c, uint32_t index, unsigned long long limit,
                std::string &why) {
  for (;;) {
    if (c.sent >= limit) {
      watch_writes(c, index, c.connecting);
      return true;
    }
    // What a send did not take is sent from where it is on the next try,
    // not made again: a full socket takes a little at a time.
    if (c.sent >= c.out_from + c.out_length) {
      c.out_from = c.sent;
      c.out_length =
          (size_t)std::min<unsigned long long>(c.out.size(), limit - c.sent);
      c.pattern.fill(c.out_from, c.out.data(), c.out_length);
    }
    const size_t at = (size_t)(c.sent - c.out_from);
    const size_t n =
        (size_t)std::min<unsigned long long>(c.out_length - at, limit - c.sent);
    const long taken = send_bytes(c.fd, c.out.data() + at, n);
    if (taken == WOULD_BLOCK) {
      watch_writes(c, index, true);
      return true;
    }
    if (taken < 0) {
      why = taken == WAS_RESET ? "the server reset a connection"
                               : "send failed: " + last_failure();
      return false;
    }
    c.sent += (unsigned long long)taken;
  }
}

long take_echo(connection &c, char *buffer, size_t room, std::string &why,
               double &arrived_ago_us) {
  const long n = receive_bytes(c.fd, buffer, room, arrived_ago_us);
  if (n == WOULD_BLOCK) {
    return 0;
  }
  if (n <= 0) {
    why = n == 0 || n == WAS_RESET
              ? ended_verdict(n == WAS_RESET, c.echoed > 0, c.sent > c.echoed)
              : "receive failed: " + last_failure();
    return -1;
  }
  if (c.echoed + (unsigned long long)n > c.sent) {
    why = "more bytes came back than were sent";
    return -1;
  }
  if (c.pattern.check(c.echoed, buffer, (size_t)n) != (size_t)n) {
    why = "a byte came back changed, out of order or on the wrong connection";
    return -1;
  }
  c.echoed += (unsigned long long)n;
  return n;
}
