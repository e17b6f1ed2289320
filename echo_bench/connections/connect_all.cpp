#include "connections/connect_all.h"

#include <algorithm>
#include <deque>

#include "connections/connection_io.h"
#include "platform/readiness.h"
#include "verify/connect_verdict.h"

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
    // Watched again, for the echo, once all are made: until then the
    // wait holds only those being made, which with poll's wait keeps each
    // wait's cost to them, not to every connection made so far.
    for (size_t i = 0; i < count_; i++) {
      readiness_watch(connections_[i].fd, (uint32_t)i, false);
    }
    return true;
  }

private:
  // At the rate, connection i is due i / rate seconds after the start,
  // whatever became of the ones before it. Without a rate, four at a time
  // are being made, and each fourth made holds the next back for a
  // millisecond: a server with a short listen queue (echo_server's holds
  // 5) gets time to accept them, where a dropped attempt would be tried
  // again a second later. (One at a time, each wait would hand the system
  // every connection, where the wait is poll's: minutes for ten thousand.)
  bool room() const { return rate_ != 0 || connecting_ < IN_FLIGHT; }

  bool begin_due(clock_type::time_point now, std::string &why) {
    while (next_ < count_ && now >= next_due_ && room()) {
      connection &c = connections_[next_];
      if (!open_connection(c, (uint32_t)next_, why)) {
        why = named(next_, why);
        return false;
      }
      if (c.connecting) {
        pending_.push_back(next_);
        connecting_++;
      } else {
        readiness_forget(c.fd, (uint32_t)next_);
        made_++;
      }
      next_++;
      if (rate_ != 0) {
        next_due_ = start_ + seconds((double)next_ / rate_);
      }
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
    if (next_ < count_ && room()) {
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
    readiness_forget(c.fd, index);
    made_++;
    connecting_--;
    if (rate_ == 0 && made_ % IN_FLIGHT == 0) {
      next_due_ = clock_type::now() + std::chrono::milliseconds(1);
    }
    return true;
  }

  std::vector<connection> &connections_;
  const size_t count_;
  const double rate_, timeout_;
  const clock_type::time_point start_;
  clock_type::time_point next_due_;
  static const size_t IN_FLIGHT = 4;
  size_t next_ = 0, made_ = 0, connecting_ = 0;
  std::deque<size_t> pending_; // being made, oldest first
};

} // namespace

bool connect_all(std::vector<connection> &connections, size_t count,
                 const options &o, std::string &why) {
  return opening(connections, count, o).run(why);
}
