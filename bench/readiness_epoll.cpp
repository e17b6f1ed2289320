// echo_bench's wait over epoll(7): a wait costs what is ready, not every
// connection.
#include "readiness.h"

#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

namespace {
int watcher = -1;
std::vector<bool> registered;
std::vector<epoll_event> events;
} // namespace

bool readiness_open(size_t most) {
  watcher = epoll_create1(EPOLL_CLOEXEC);
  registered.assign(most, false);
  // At least one slot, since epoll_wait refuses a room of zero.
  events.resize(most > 0 ? most : 1);
  return watcher >= 0;
}

void readiness_close(void) {
  if (watcher >= 0) {
    close(watcher);
  }
  watcher = -1;
}

void readiness_watch(bench_socket s, uint32_t index, bool writes) {
  epoll_event event = {};
  event.events = EPOLLIN | (writes ? EPOLLOUT : 0u);
  // The caller's index rides along in the event, so readiness_wait can name the connection without
  // a search.
  event.data.u32 = index;
  epoll_ctl(watcher, registered[index] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, (int)s,
            &event);
  registered[index] = true;
}

int readiness_wait(ready_connection *ready, int most, int timeout_ms) {
  if (most > (int)events.size()) {
    most = (int)events.size();
  }
  const int count = epoll_wait(watcher, events.data(), most, timeout_ms);
  for (int i = 0; i < count; i++) {
    const unsigned what = events[i].events;
    // epoll reports errors and hang-ups unasked; counting them as readable wakes the owner of a
    // connection that has failed.
    ready[i] = {events[i].data.u32,
                (what & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0,
                (what & EPOLLOUT) != 0};
  }
  // On failure this is -1, and the loop above has filled nothing in.
  return count;
}
