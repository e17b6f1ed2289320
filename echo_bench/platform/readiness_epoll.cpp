// echo_bench's wait over epoll(7): a wait costs what is ready, not every
// connection.
#include "platform/readiness.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace {
int watcher = -1;
std::vector<bool> registered;
std::vector<epoll_event> events;
bool fine_wait = true; // epoll_pwait2 is there (Linux 5.11 on)
} // namespace

bool readiness_open(size_t most) {
  watcher = epoll_create1(EPOLL_CLOEXEC);
  registered.assign(most, false);
  events.resize(most > 0 ? most : 1);
  // The kernel may otherwise let a time-out run 50 us long, to gather
  // wake-ups: that would be charged to the server as lateness.
  (void)prctl(PR_SET_TIMERSLACK, 1ul, 0ul, 0ul, 0ul);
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
  event.data.u32 = index;
  epoll_ctl(watcher, registered[index] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, (int)s,
            &event);
  registered[index] = true;
}

void readiness_forget(bench_socket s, uint32_t index) {
  epoll_ctl(watcher, EPOLL_CTL_DEL, (int)s, nullptr);
  registered[index] = false;
}

int readiness_wait(ready_connection *ready, int most, long timeout_us) {
  if (most > (int)events.size()) {
    most = (int)events.size();
  }
  int count = -1;
  if (fine_wait) {
    const timespec timeout = {timeout_us / 1000000,
                              timeout_us % 1000000 * 1000};
    count = epoll_pwait2(watcher, events.data(), most, &timeout, nullptr);
    fine_wait = !(count < 0 && errno == ENOSYS);
  }
  if (!fine_wait) {
    // Rounded up: a wait that ends early would only be waited again.
    count = epoll_wait(watcher, events.data(), most,
                       (int)((timeout_us + 999) / 1000));
  }
  for (int i = 0; i < count; i++) {
    const unsigned what = events[i].events;
    ready[i] = {events[i].data.u32,
                (what & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0,
                (what & EPOLLOUT) != 0};
  }
  return count;
}
