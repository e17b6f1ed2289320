// echo_bench: a load generator for any TCP echo server that checks every
// byte. One thread, non-blocking sockets, one wait on them all (readiness.h);
// what differs between systems is in bench_platform.h. Every connection
// sends its own pseudo-random bytes and checks every byte that comes back.
//
//   pingpong: one message in flight per connection (round-trip latency)
//   stream:   writes as fast as the echo returns, at most a window ahead
//
// Prints messages/s, MB/s, latency from p50 to p99.99 and max, with --rate
// how late it sent, and its own processor time per MB (with --json, one
// JSON object); with --cpu-pid, also the processor time that process (the
// server) spent over the measured interval, per message and per MB.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.h"
#include "bench_platform.h"
#include "bench_report.h"
#include "latency_histogram.h"
#include "pattern_stream.h"
#include "progress_line.h"
#include "readiness.h"
#include "send_schedule.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Exit statuses a script can rely on.
enum exit_status {
  PASSED = 0,
  VERIFICATION_FAILED = 1, // a lost, extra, changed or misrouted byte, an
                           // unexpected close or a stall
  SET_UP_FAILED = 2,       // bad options, an unknown host, no connection,
                           // a --cpu-pid whose time cannot be read
};

// Processor time used so far, in seconds; -1 where it cannot be read.
struct cpu_times {
  double server = -1; // the --cpu-pid process's
  double own = -1;
};

struct connection {
  bench_socket fd = NO_SOCKET;
  pattern_stream pattern;
  unsigned long long sent = 0, echoed = 0;
  unsigned long long message_end = 0;   // pingpong: echo count that ends it
  clock_type::time_point message_start; // when it was sent, or was due
  std::vector<char> out;                // made of the stream, not yet all sent
  unsigned long long out_from = 0;      // its position in the stream
  size_t out_length = 0;
  clock_type::time_point last_heard; // the last echo byte, or the start
  bool want_write = false;
};

class bench {
public:
  explicit bench(const options &o) : o_(o), connections_(o.connections) {}

  // What it measured, for the report and --histogram.
  const run_figures &figures() const { return figures_; }
  run_histograms histograms() const { return {latencies_, lateness_}; }

  int run() {
    // Refused before any load goes out: a figure that cannot be read would
    // be missing from the report.
    std::string why;
    if (o_.cpu_pid > 0 && process_cpu_seconds(o_.cpu_pid, why) < 0) {
      (void)std::fprintf(stderr, "echo_bench: --cpu-pid: %s\n", why.c_str());
      return SET_UP_FAILED;
    }
    if (!find_server(o_.host, o_.port, why)) {
      (void)std::fprintf(stderr, "echo_bench: %s: %s\n", o_.host.c_str(),
                         why.c_str());
      return SET_UP_FAILED;
    }
    if (!readiness_open(connections_.size())) {
      error("cannot wait on the connections");
      return SET_UP_FAILED;
    }
    for (size_t i = 0; i < connections_.size(); i++) {
      if (!open_connection(connections_[i], i)) {
        return SET_UP_FAILED;
      }
      // A pause every few connections lets a server with a short listen
      // queue (echo_server's holds 5) accept them; otherwise a dropped
      // connection attempt is retried a second or more later.
      if (i % 4 == 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const auto start = clock_type::now();
    measure_from_ = start + seconds(o_.warmup);
    const auto end = measure_from_ + seconds(o_.seconds);
    progress_ =
        progress_line(start, o_.warmup + o_.seconds, status_line_possible());
    if (o_.rate != 0) {
      schedule_ = send_schedule(connections_.size(), (double)o_.rate, start);
      for (connection &c : connections_) {
        c.last_heard = start;
      }
    } else {
      for (connection &c : connections_) {
        start_sending(c, clock_type::now());
      }
    }
    // The measured time ends the sending, not the checking: every byte
    // sent must come back (or stall past the time-out) before the verdict.
    auto next_check = start;
    ready_connection events[256];
    while (errors_ == 0 && !(draining_ && all_echoed())) {
      const auto now = clock_type::now();
      if (!draining_ && now >= end) {
        draining_ = true;
        measured_until_ = now;
        cpu_at_end_ = cpu_now();
        fail_if_nothing_measured();
      }
      if (!cpu_sampled_ && now >= measure_from_) {
        cpu_at_start_ = cpu_now();
        cpu_sampled_ = true;
      }
      // A tenth of a second between looks keeps the walk over a thousand
      // connections out of the measurement.
      if (now >= next_check) {
        next_check = now + std::chrono::milliseconds(100);
        check_stalls(now);
        if (progress_.due(now)) {
          progress_.show(now, echoed_so_far(), o_.size, errors_);
        }
      }
      // Until the next look, the end of the measured time, or the next
      // message due, whichever comes first.
      clock_type::time_point wake = next_check;
      if (!draining_) {
        wake = std::min(wake, end);
      }
      if (o_.rate != 0 && !draining_) {
        send_due(now);
        wake = std::min(wake, schedule_.next_due());
      }
      const int ready = readiness_wait(events, 256, microseconds_until(wake));
      for (int i = 0; i < ready && errors_ == 0; i++) {
        connection &c = connections_[events[i].index];
        if (events[i].readable) {
          receive(c);
        }
        if (events[i].writable && errors_ == 0) {
          send_more(c);
        }
      }
    }
    progress_.clear();
    if (!draining_) {
      measured_until_ = clock_type::now();
    }
    for (const connection &c : connections_) {
      close_connection(c.fd);
    }
    readiness_close();
    // A run that failed during the warm-up measured nothing.
    figures_.seconds = std::max(
        0.0,
        std::chrono::duration<double>(measured_until_ - measure_from_).count());
    figures_.bytes = bytes_;
    figures_.server_cpu = used(cpu_at_start_.server, cpu_at_end_.server);
    figures_.client_cpu = used(cpu_at_start_.own, cpu_at_end_.own);
    figures_.errors = errors_;
    figures_.first_error = first_error_;
    return errors_ == 0 ? PASSED : VERIFICATION_FAILED;
  }

private:
  static clock_type::duration seconds(double s) {
    return std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double>(s));
  }

  static double microseconds(clock_type::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
  }

  // Rounded up: a wait that ends before its time only waits again.
  static long microseconds_until(clock_type::time_point t) {
    const auto left = t - clock_type::now();
    return left <= clock_type::duration::zero()
               ? 0
               : (long)std::chrono::ceil<std::chrono::microseconds>(left)
                     .count();
  }

  cpu_times cpu_now() const {
    std::string why;
    return {o_.cpu_pid > 0 ? process_cpu_seconds(o_.cpu_pid, why) : -1,
            own_cpu_seconds()};
  }

  // The time used between two readings; -1 when either is missing.
  static double used(double from, double to) {
    return from >= 0 && to >= 0 ? to - from : -1;
  }

  void error(const std::string &what) {
    progress_.clear();
    (void)std::fprintf(stderr, "echo_bench: %s\n", what.c_str());
    if (errors_++ == 0) {
      first_error_ = what;
    }
  }

  // Having measured nothing is not having verified everything.
  void fail_if_nothing_measured() {
    if (o_.mode == "pingpong" && latencies_.count() == 0) {
      error("no message completed in the measured time");
    } else if (bytes_ == 0) {
      error("no byte came back in the measured time");
    }
  }

  unsigned long long echoed_so_far() const {
    return std::accumulate(connections_.begin(), connections_.end(), 0ull,
                           [](unsigned long long sum, const connection &c) {
                             return sum + c.echoed;
                           });
  }

  bool all_echoed() const {
    return std::all_of(connections_.begin(), connections_.end(),
                       [](const connection &c) { return c.echoed == c.sent; });
  }

  // A connection that has heard nothing back for the time-out while it
  // had bytes out: the server is holding its echo. Or while it had bytes
  // to send and none out: nothing stopped it from sending but the tool
  // itself, which must not pass for a quiet, correct run.
  void check_stalls(clock_type::time_point now) {
    for (size_t i = 0; i < connections_.size() && errors_ == 0; i++) {
      const connection &c = connections_[i];
      if (now - c.last_heard <= seconds(o_.timeout)) {
        continue;
      }
      char what[160];
      if (c.sent > c.echoed) {
        (void)std::snprintf(what, sizeof what,
                            "connection %zu: no byte came back for %g s: "
                            "the echo stalled",
                            i + 1, o_.timeout);
        error(what);
      } else if (c.sent < send_limit(c)) {
        (void)std::snprintf(what, sizeof what,
                            "connection %zu: echo_bench sent nothing for %g s "
                            "with every byte echoed: its own fault",
                            i + 1, o_.timeout);
        error(what);
      }
    }
  }

  bool open_connection(connection &c, size_t index) {
    std::string why;
    c.fd = connect_to_server(why);
    if (c.fd == NO_SOCKET) {
      error("cannot connect: " + why);
      return false;
    }
    const uint64_t seed = 0x5eed0000ull + index;
    c.pattern = pattern_stream(seed, o_.text);
    // Made ahead: a pingpong message's worth, or in stream mode as much as
    // one send takes, up to 64 KiB (large sends keep both ends' cost per
    // byte low), and 16 MiB over all the connections.
    const size_t most = std::max<size_t>(
        size_t{4} << 10,
        std::min<size_t>(size_t{64} << 10,
                         (size_t{16} << 20) / connections_.size()));
    c.out.resize(
        std::min<size_t>(o_.mode == "pingpong" ? o_.size : window(), most));
    readiness_watch(c.fd, (uint32_t)index, false);
    return true;
  }

  void watch_writes(connection &c, bool on) {
    if (c.want_write == on) {
      return;
    }
    c.want_write = on;
    readiness_watch(c.fd, (uint32_t)(&c - connections_.data()), on);
  }

  size_t window() const {
    return o_.window != 0 ? o_.window
                          : std::max<size_t>(4 * o_.size, size_t{64} * 1024);
  }

  // How far ahead of the echo this connection may write.
  unsigned long long send_limit(const connection &c) const {
    if (draining_) {
      return c.sent;
    }
    return o_.mode == "pingpong" ? c.message_end : c.echoed + window();
  }

  // --rate: sends each message that has come due on a connection whose
  // last echo is back (send_schedule.h), its latency counted from when it
  // was due; notes how late it left after it could have.
  void send_due(clock_type::time_point now) {
    send_schedule::message m;
    while (errors_ == 0 && schedule_.take_due(now, m)) {
      connection &c = connections_[m.connection];
      const clock_type::time_point leaves = clock_type::now();
      if (m.due >= measure_from_) {
        lateness_.record(microseconds(leaves - m.could_leave));
      }
      start_sending(c, m.due);
      c.last_heard = leaves;
    }
  }

  void start_sending(connection &c, clock_type::time_point now) {
    c.last_heard = now;
    if (o_.mode == "pingpong") {
      c.message_end = c.sent + o_.size;
      c.message_start = now;
    }
    send_more(c);
  }

  void send_more(connection &c) {
    for (;;) {
      unsigned long long limit = send_limit(c);
      if (o_.mode == "stream") {
        // Whole messages only, as a client writing messages would.
        limit = c.sent + (limit - c.sent) / o_.size * o_.size;
      }
      if (c.sent >= limit) {
        watch_writes(c, false);
        return;
      }
      // What a send did not take is sent from where it is on the next
      // try, not made again: a full socket takes a little at a time.
      if (c.sent >= c.out_from + c.out_length) {
        c.out_from = c.sent;
        c.out_length =
            (size_t)std::min<unsigned long long>(c.out.size(), limit - c.sent);
        c.pattern.fill(c.out_from, c.out.data(), c.out_length);
      }
      const size_t at = (size_t)(c.sent - c.out_from);
      const size_t n = (size_t)std::min<unsigned long long>(c.out_length - at,
                                                            limit - c.sent);
      const long taken = send_bytes(c.fd, c.out.data() + at, n);
      if (taken < 0) {
        if (taken == WOULD_BLOCK) {
          watch_writes(c, true);
        } else {
          error("send failed: " + last_failure());
        }
        return;
      }
      c.sent += (unsigned long long)taken;
    }
  }

  // A few reads at a time: on a shared core the echo can keep arriving as
  // fast as it is read, and the run must still end on time. A read that
  // did not fill the buffer took what was there, and one with every byte
  // echoed has nothing left to take: another would only come back empty.
  void receive(connection &c) {
    char buffer[65536];
    for (int reads = 0; reads < 4; reads++) {
      const long n = receive_bytes(c.fd, buffer, sizeof buffer);
      if (n == 0) {
        error("the server closed a connection");
        return;
      }
      if (n < 0) {
        if (n == WAS_RESET) {
          error("the server reset a connection");
        } else if (n == FAILED) {
          error("receive failed: " + last_failure());
        }
        return;
      }
      if (c.echoed + (unsigned long long)n > c.sent) {
        error("more bytes came back than were sent");
        return;
      }
      if (c.pattern.check(c.echoed, buffer, (size_t)n) != (size_t)n) {
        error("a byte came back changed, out of order or on the wrong "
              "connection");
        return;
      }
      c.echoed += (unsigned long long)n;
      c.last_heard = clock_type::now();
      const bool measuring = c.last_heard >= measure_from_ && !draining_;
      if (measuring) {
        bytes_ += (unsigned long long)n;
      }
      if (o_.mode == "pingpong" && c.echoed == c.message_end) {
        if (measuring) {
          latencies_.record(microseconds(c.last_heard - c.message_start));
        }
        if (o_.rate != 0) {
          schedule_.free((size_t)(&c - connections_.data()), c.last_heard);
        } else if (!draining_) {
          start_sending(c, c.last_heard);
        }
      } else if (o_.mode == "stream") {
        send_more(c);
      }
      if ((size_t)n < sizeof buffer || c.echoed == c.sent) {
        return;
      }
    }
  }

  const options o_;
  std::vector<connection> connections_;
  long errors_ = 0;
  unsigned long long bytes_ = 0;
  latency_histogram latencies_; // fixed memory, whatever the run's length
  latency_histogram lateness_;  // --rate: the tool's own, per message
  send_schedule schedule_;      // --rate
  run_figures figures_;
  clock_type::time_point measure_from_, measured_until_;
  bool draining_ = false; // the measured time is over: no more sending
  progress_line progress_;
  std::string first_error_;
  bool cpu_sampled_ = false;
  cpu_times cpu_at_start_, cpu_at_end_;
};

} // namespace

int main(int argc, char **argv) {
  options o;
  std::string error;
  switch (parse_options(argc - 1, argv + 1, o, error)) {
  case parse_result::help:
    (void)std::fputs(USAGE, stdout);
    return PASSED;
  case parse_result::bad:
    (void)std::fprintf(stderr, "echo_bench: %s\n\n%s", error.c_str(), USAGE);
    return SET_UP_FAILED;
  case parse_result::run:
    break;
  }
  std::string why;
  if (!start_sockets(why)) {
    (void)std::fprintf(stderr, "echo_bench: %s\n", why.c_str());
    return SET_UP_FAILED;
  }
  // Opened before any load goes out: a file that cannot be written would
  // lose what the run measured.
  const auto unwritable = [&o]() {
    (void)std::fprintf(stderr,
                       "echo_bench: --histogram: '%s' cannot be "
                       "written\n",
                       o.histogram.c_str());
  };
  FILE *histogram = nullptr;
  if (!o.histogram.empty() &&
      (histogram = std::fopen(o.histogram.c_str(), "w")) == nullptr) {
    unwritable();
    return SET_UP_FAILED;
  }
  bench run(o);
  const int status = run.run();
  if (status != SET_UP_FAILED) {
    print_report(o, run.figures(), run.histograms());
  }
  stop_sockets();
  if (histogram != nullptr) {
    run.histograms().latencies.print_percentiles(histogram);
    if (std::fclose(histogram) != 0) {
      unwritable();
      return status == PASSED ? SET_UP_FAILED : status;
    }
  }
  return status;
}
