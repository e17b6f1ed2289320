#include "connect_all.h"

#include <algorithm>
#include <deque>

#include "connect_verdict.h"
#include "connection_io.h"
#include "readiness.h"

namespace {

class opening {
public:
  opening(std::vector<connection> &connections, size_t count, const options &o)
      : connections_(connections), count_(count), rate_((double)o.connect_rate),
        timeout_(connect_timeout(o)), start_(clock_type::now()),
        next_due_(start_) {}

  bool run(std::string &why) {
    ready_connection events[256];
    while (made_ < count_) {
      const auto now = clock_type::now();
      if (!check_deadline(now, why) || !begin_due(now, why)) {
        return false;
      }
      const int ready = readiness_wait(events, 256, microseconds_until(wake()));
      for (int i = 0; i < ready; i++) {
        if (!answered(events[i].index, why)) {
          return false;
        }
      }
    }
    return true;
  }

private:
  // At the rate, connection i is due i / rate seconds after the start,
  // whatever became of the ones before it. Without a rate each waits for
  // the one before it, and every fourth for a millisecond more: a server
  // with a short listen queue (echo_server's holds 5) gets time to accept
  // them, where a dropped attempt would be tried again a second later.
  bool begin_due(clock_type::time_point now, std::string &why) {
    while (next_ < count_ && now >= next_due_ &&
           (rate_ != 0 || pending_.empty())) {
      connection &c = connections_[next_];
      if (!open_connection(c, (uint32_t)next_, why)) {
        why = named(next_, why);
        return false;
      }
      if (c.connecting) {
        pending_.push_back(next_);
      } else {
        made_++;
      }
      next_++;
      next_due_ = rate_ != 0 ? start_ + seconds((double)next_ / rate_) : now;
    }
    return true;
  }

  // The oldest connection still being made has had the longest: the
  // others' time-outs end after its.
  bool check_deadline(clock_type::time_point now, std::string &why) {
    while (!pending_.empty() && !connections_[pending_.front()].connecting) {
      pending_.pop_front();
    }
    if (!pending_.empty()) {
      const connection &c = connections_[pending_.front()];
      if (now - c.connect_start >= seconds(timeout_)) {
        why =
            named(pending_.front(), connect_verdict(CONNECTING, timeout_, ""));
        return false;
      }
    }
    return true;
  }

  // "connection 3 to [::1]:9001: " what.
  std::string named(size_t index, const std::string &what) const {
    return "connection " + std::to_string(index + 1) + " to " +
           server_addresses()[connections_[index].address].name + ": " + what;
  }

  clock_type::time_point wake() const {
    // A tenth of a second at most: nothing is ever waited for unbounded.
    clock_type::time_point t =
        clock_type::now() + std::chrono::milliseconds(100);
    if (next_ < count_ && (rate_ != 0 || pending_.empty())) {
      t = std::min(t, next_due_);
    }
    if (!pending_.empty()) {
      t = std::min(t, connections_[pending_.front()].connect_start +
                          seconds(timeout_));
    }
    return t;
  }

  bool answered(uint32_t index, std::string &why) {
    connection &c = connections_[index];
    if (!c.connecting) {
      return true;
    }
    if (!finish_connect(c, why)) {
      why = named(index, why);
      return false;
    }
    c.want_write = false;
    readiness_watch(c.fd, index, false);
    made_++;
    if (rate_ == 0) {
      const auto now = clock_type::now();
      next_due_ = made_ % 4 == 0 ? now + std::chrono::milliseconds(1) : now;
    }
    return true;
  }

  std::vector<connection> &connections_;
  const size_t count_;
  const double rate_, timeout_;
  const clock_type::time_point start_;
  clock_type::time_point next_due_;
  size_t next_ = 0, made_ = 0;
  std::deque<size_t> pending_; // being made, oldest first
};

} // namespace

bool connect_all(std::vector<connection> &connections, size_t count,
                 const options &o, std::string &why) {
  return opening(connections, count, o).run(why);
}
