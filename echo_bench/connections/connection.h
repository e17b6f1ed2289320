// One connection of a run: its socket, the stream it sends, how far it has
// sent and been echoed, and the message it is on.
#ifndef BENCH_CONNECTION_H
#define BENCH_CONNECTION_H

#include <cstddef>
#include <vector>

#include "platform/bench_platform.h"
#include "platform/clock.h"
#include "verify/pattern_stream.h"

struct connection {
  bench_socket fd = NO_SOCKET;
  pattern_stream pattern;
  unsigned long long sent = 0, echoed = 0;
  unsigned long long message_end = 0;   // the echo count that ends it
  clock_type::time_point message_start; // when it began, or was due
  clock_type::time_point last_heard;    // the last echo byte, or the start
  clock_type::time_point arrived;       // the last echo byte's arrival, by
                                        // the system's stamp, or its read
  std::vector<char> out;                // made of the stream, not yet sent
  unsigned long long out_from = 0;      // its position in the stream
  size_t out_length = 0;
  bool want_write = false;
  bool connecting = false;              // not yet connected
  size_t address = 0;                   // which of the server's addresses
  clock_type::time_point connect_start; // when the last connect began
  unsigned long long connection = 0;    // connect mode: how many it has made
};

#endif
