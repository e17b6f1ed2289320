// echo_bench's wait over poll(2), for POSIX systems without epoll, and
// over its Windows twin, WSAPoll: every wait hands the system every
// connection, which costs more per wait with many connections, but every
// system has it.
#include "platform/readiness.h"

#include <vector>

namespace {
std::vector<poll_entry> watched; // at each connection's index
size_t next_ready = 0;           // where the last report stopped
} // namespace

bool readiness_open(size_t most) {
  watched.assign(most, poll_entry{});
  for (poll_entry &entry : watched) {
    entry.fd = (decltype(entry.fd))NO_SOCKET; // none yet
  }
  next_ready = 0;
  return true;
}

void readiness_close(void) { watched.clear(); }

void readiness_watch(bench_socket s, uint32_t index, bool writes) {
  watched[index].fd = (decltype(watched[index].fd))s;
  watched[index].events = (short)(POLLIN | (writes ? POLLOUT : 0));
}

void readiness_forget(bench_socket, uint32_t index) {
  watched[index].fd = (decltype(watched[index].fd))NO_SOCKET;
  watched[index].revents = 0;
}

int readiness_wait(ready_connection *ready, int most, long timeout_us) {
  const int count = poll_entries(watched.data(), watched.size(), timeout_us);
  if (count <= 0) {
    return count;
  }
  // Reported from where the last report stopped, so that with more ready
  // connections than room no connection waits for ever.
  int reported = 0;
  const size_t first = next_ready;
  for (size_t n = 0; n < watched.size() && reported < most; n++) {
    const size_t i = (first + n) % watched.size();
    const short what = watched[i].revents;
    if (what != 0) {
      ready[reported++] = {(uint32_t)i,
                           (what & (POLLIN | POLLERR | POLLHUP)) != 0,
                           (what & POLLOUT) != 0};
      next_ready = i + 1;
    }
  }
  return reported;
}
