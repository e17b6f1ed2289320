// echo_bench's wait on its connections: epoll(7) where the system has it,
// poll(2) on any other POSIX system, WSAPoll on Windows. Each connection is
// known by its index.
#ifndef BENCH_READINESS_H
#define BENCH_READINESS_H

#include <cstddef>
#include <cstdint>

#include "platform/bench_platform.h"

struct ready_connection {
  uint32_t index;
  bool readable; // data, an end or an error to read
  bool writable;
};

// Opens the wait for up to most connections; false when it cannot be had.
bool readiness_open(size_t most);
void readiness_close(void);

// Watches s, the connection at index, for reading, and for writing too
// when writes is true; called again to change what is watched.
void readiness_watch(bench_socket s, uint32_t index, bool writes);
// Stops watching s, the connection at index, before it is closed: the
// index may be watched again with another socket.
void readiness_forget(bench_socket s, uint32_t index);

// Waits up to timeout_us microseconds for connections to be ready and
// reports up to most of them: their count, 0 after the time-out, -1 on
// failure. The time-out is kept as finely as the system can: a message due
// in 300 us must leave then, not a millisecond later, and the tool must
// not spin to get there.
int readiness_wait(ready_connection *ready, int most, long timeout_us);

#endif
