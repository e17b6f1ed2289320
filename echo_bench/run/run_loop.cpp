// One run of echo_bench: a load generator for any TCP echo server that
// checks every byte. One thread, non-blocking sockets, one wait on them all
// (platform/readiness.h); what differs between systems is in
// platform/bench_platform.h, what differs between modes in load/load_mode.h,
// --rate's schedule in load/send_schedule.h. Every connection sends its own
// pseudo-random bytes and checks every byte that comes back.
//
// Measures messages/s, MB/s, latency from p50 to p99.99 and max, with --rate
// how late it sent, and its own processor time per MB; with --cpu-pid, also
// the processor time that process (the server) spent over the measured
// interval; with --interval, the same for each interval as it ends. The
// report is printed by the command (run_command.h) or the search.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "connections/connect_all.h"
#include "connections/connection.h"
#include "connections/connection_io.h"
#include "hlog/hlog_writer.h"
#include "load/load_mode.h"
#include "load/send_schedule.h"
#include "measure/bench_report.h"
#include "measure/cpu_times.h"
#include "measure/interval_report.h"
#include "measure/latency_histogram.h"
#include "options/bench_options.h"
#include "options/exit_status.h"
#include "platform/bench_platform.h"
#include "platform/readiness.h"
#include "run/aligned_start.h"
#include "run/bench_run.h"
#include "run/measured_time.h"
#include "run/progress_line.h"
#include "verify/connect_verdict.h"
#include "verify/echo_verdict.h"
#include "verify/nagle_signature.h"

namespace {

// Where a run is: each phase follows the one before, at the times the run
// set when its set-up ended.
enum class run_phase {
  setting_up, // the connections being made: no load out yet
  warming_up, // the load goes out, nothing is measured yet
  measuring,  // the measured time: the processor times read at its start
  draining,   // the measured time is over: no more sending, every byte
              // sent still checked as it comes back
};

class bench {
public:
  // hlog: where --hlog writes, or null.
  bench(const options &o, FILE *hlog)
      : o_(o), mode_(make_mode(o)), connections_(o.connections),
        hlog_file_(hlog), nagle_(connections_.size()) {}

  // What it measured, for the report and --histogram.
  const run_figures &figures() const { return figures_; }
  run_histograms histograms() const { return {latencies_, lateness_}; }

  int run() {
    if (!set_up()) {
      // What a command that makes several runs reads of one.
      figures_.first_error = first_error_;
      return SET_UP_FAILED;
    }
    if (!measured_time_start(o_.warmup, o_.align, measure_from_)) {
      return SET_UP_FAILED;
    }
    const auto start = clock_type::now();
    phase_ = run_phase::warming_up;
    end_ = measure_from_ + seconds(o_.seconds);
    progress_ = progress_line(
        start, std::chrono::duration<double>(end_ - start).count(),
        status_line_possible());
    // A log on standard output has it to itself.
    if (o_.hlog != "-") {
      intervals_ = interval_report(o_, measure_from_, end_);
    }
    hlog_ = hlog_writer(hlog_file_, o_, measure_from_, end_);
    for (connection &c : connections_) {
      c.last_heard = start;
      if (o_.rate == 0) {
        begin_message(c, clock_type::now());
      }
    }
    if (o_.rate != 0) {
      schedule_ = send_schedule(connections_.size(), (double)o_.rate, start);
    }
    // The measured time ends the sending, not the checking: every byte
    // sent must come back (or stall past the time-out) before the verdict.
    auto next_look = start;
    waited_until_ = start;
    ready_connection events[256];
    while (errors_ == 0 && !(draining() && all_echoed())) {
      const auto now = clock_type::now();
      held_up_ += held_up_between(waited_until_, now, measure_from_,
                                  draining() ? measured_until_
                                             : clock_type::time_point::max());
      mark_the_measured_time(now);
      // A tenth of a second between looks keeps the walk over a thousand
      // connections out of the measurement.
      if (now >= next_look) {
        next_look = now + std::chrono::milliseconds(100);
        look_around(now);
      }
      if (o_.rate != 0 && !draining()) {
        send_due(now);
      }
      const clock_type::time_point wake_at = wake(next_look);
      waited_until_ = wake_at;
      const int ready =
          readiness_wait(events, 256, microseconds_until(wake_at));
      note_wake_up(ready, wake_at);
      for (int i = 0; i < ready && errors_ == 0; i++) {
        serve(events[i]);
      }
    }
    fail_if_nothing_measured();
    finish();
    return errors_ == 0 ? PASSED : VERIFICATION_FAILED;
  }

private:
  bool draining() const { return phase_ == run_phase::draining; }

  // Refused before any load goes out: a server that cannot be reached, or
  // a figure that cannot be read, would leave nothing to measure.
  bool set_up() {
    std::string why;
    size_t most = 0;
    if (!make_room_for(connections_.size(), most)) {
      (void)std::fprintf(
          stderr,
          "echo_bench: --connections %zu: this process may open room for "
          "%zu connections at most (its hard limit of open files, ulimit "
          "-Hn); raise that limit, or run several processes\n",
          connections_.size(), most);
      return false;
    }
    if (o_.cpu_pid > 0 && process_cpu_seconds(o_.cpu_pid, why) < 0) {
      (void)std::fprintf(stderr, "echo_bench: --cpu-pid: %s\n", why.c_str());
      return false;
    }
    if (!find_server(o_.host, o_.port, why)) {
      (void)std::fprintf(stderr, "echo_bench: %s\n", why.c_str());
      return false;
    }
    if (!readiness_open(connections_.size())) {
      error("cannot wait on the connections");
      return false;
    }
    const size_t addresses = server_addresses().size();
    tallies_.assign(addresses, address_figures{});
    for (size_t i = 0; i < connections_.size(); i++) {
      connection &c = connections_[i];
      prepare_connection(c, i, connections_.size(), mode_->made_ahead(),
                         o_.text);
      c.address = i % addresses;
      tallies_[c.address].connections++;
    }
    // One connection a message: the first is only a test that the server
    // is there (not being there is a set-up failure, as in the other
    // modes); each message makes its own.
    const bool test_only = mode_->connection_per_message();
    const auto start = clock_type::now();
    if (!connect_all(connections_, test_only ? 1 : connections_.size(), o_,
                     why)) {
      error(why);
      return false;
    }
    figures_.set_up_seconds = seconds_since(start);
    if (test_only) {
      drop_connection(connections_[0], 0);
      // Each address counts the connections its messages make, from here.
      for (address_figures &a : tallies_) {
        a.connections = 0;
      }
    }
    return true;
  }

  // Where the measured time starts and ends; what the end of an interval
  // prints.
  void mark_the_measured_time(clock_type::time_point now) {
    if (phase_ == run_phase::warming_up && now >= measure_from_) {
      cpu_at_start_ = cpu_times_now(o_.cpu_pid);
      phase_ = run_phase::measuring;
    }
    if (phase_ == run_phase::measuring && now >= end_) {
      phase_ = run_phase::draining;
      measured_until_ = now;
      cpu_at_end_ = cpu_times_now(o_.cpu_pid);
      take_what_came();
    }
    if (now >= intervals_.next()) {
      progress_.clear();
      intervals_.print_due(now);
    }
    if (now >= hlog_.next()) {
      hlog_.write_due(now);
    }
  }

  // The echoes that arrived before the end was marked and are not read
  // yet (their connections were not in the batch being served) count in
  // the measured time: read now, before its last interval is printed and
  // written, so that the intervals, the log and the report all hold them.
  // Nothing more is sent: each socket holds no more than its connection's
  // bytes out.
  void take_what_came() {
    for (size_t i = 0; i < connections_.size() && errors_ == 0; i++) {
      connection &c = connections_[i];
      for (int rounds = 0; rounds < 64 && errors_ == 0 && c.fd != NO_SOCKET &&
                           !c.connecting && c.echoed < c.sent;
           rounds++) {
        const unsigned long long echoed = c.echoed;
        receive(c, (uint32_t)i);
        if (c.echoed == echoed) {
          break;
        }
      }
    }
  }

  // How late a wait that ran to its time-out woke: the tool's own delay,
  // which it can tell where the system gives no arrival time (a wait
  // that ends because a socket is ready says nothing of when it was).
  void note_wake_up(int ready, clock_type::time_point wake_at) {
    const auto woke = clock_type::now();
    if (ready == 0 && woke >= measure_from_ && !draining()) {
      wake_late_.record(microseconds(woke - wake_at));
    }
  }

  // The stalls, and the status line once a second.
  void look_around(clock_type::time_point now) {
    check_stalls(now);
    if (progress_.due(now)) {
      progress_.show(now, echoed_so_far(), o_.size, errors_);
    }
  }

  // The next look, the end of the measured time or of an interval, or the
  // next message due, whichever comes first.
  clock_type::time_point wake(clock_type::time_point next_look) const {
    clock_type::time_point t =
        std::min({next_look, intervals_.next(), hlog_.next()});
    if (!draining()) {
      t = std::min(t, end_);
      if (o_.rate != 0) {
        t = std::min(t, schedule_.next_due());
      }
    }
    return t;
  }

  void serve(const ready_connection &event) {
    connection &c = connections_[event.index];
    if (c.connecting) {
      connected(c, event.index);
    } else {
      if (event.readable) {
        receive(c, event.index);
      }
      if (event.writable && errors_ == 0 && c.fd != NO_SOCKET) {
        send_more(c, event.index);
      }
    }
  }

  void finish() {
    progress_.clear();
    if (!draining()) {
      measured_until_ = clock_type::now();
    }
    for (size_t i = 0; i < connections_.size(); i++) {
      drop_connection(connections_[i], (uint32_t)i);
    }
    readiness_close();
    // A run that failed during the warm-up measured nothing.
    figures_.seconds = std::max(
        0.0,
        std::chrono::duration<double>(measured_until_ - measure_from_).count());
    figures_.bytes = bytes_;
    figures_.server_cpu = cpu_used(cpu_at_start_.server, cpu_at_end_.server);
    figures_.client_cpu = cpu_used(cpu_at_start_.own, cpu_at_end_.own);
    figures_.errors = errors_;
    figures_.addresses.clear();
    for (size_t i = 0; i < tallies_.size(); i++) {
      address_figures a = tallies_[i];
      a.name = server_addresses()[i].name;
      figures_.addresses.push_back(a);
    }
    figures_.first_error = first_error_;
    figures_.failed_in_warmup = failed_in_warmup_;
    figures_.asked_seconds = o_.seconds;
    figures_.held_up_seconds = held_up_;
    figures_.delayed_ack_waits = mode_->timed() ? (int)nagle_.seen() : -1;
    figures_.delayed_ack_share = mode_->timed() ? nagle_.share() : -1;
    figures_.arrival_times = arrival_times_known() && o_.arrival_times;
    if (wake_late_.count() > 0) {
      figures_.woke_late_p99_us = wake_late_.at_percentile(99);
      figures_.woke_late_max_us = wake_late_.max();
    }
    if (receive_lag_.count() > 0) {
      figures_.receive_lag_p50_us = receive_lag_.at_percentile(50);
      figures_.receive_lag_p99_us = receive_lag_.at_percentile(99);
      figures_.receive_lag_max_us = receive_lag_.max();
    }
    // Merged, a run of --processes says where its round trips ended, and
    // how late it read, as this one does.
    hlog_.round_trips_end(figures_.arrival_times ? ENDS_AT_ARRIVAL
                          : o_.arrival_times     ? ENDS_AT_READ
                                                 : ENDS_AT_READ_AS_ASKED,
                          figures_.arrival_times ? receive_lag_ : wake_late_);
    hlog_.finish(measured_until_, hlog_run_of(figures_), first_error_);
  }

  hlog_run hlog_run_of(const run_figures &f) const {
    hlog_run r;
    r.mode = o_.mode;
    r.connections = o_.connections;
    r.size = o_.size;
    r.rate = o_.rate;
    r.seconds = f.seconds;
    r.bytes = f.bytes;
    r.errors = f.errors;
    r.client_cpu = f.client_cpu;
    r.server_cpu = f.server_cpu;
    return r;
  }

  // An error at at (now, or the end of the measured time that it is
  // about).
  void error(const std::string &verdict,
             clock_type::time_point at = clock_type::now()) {
    progress_.clear();
    // Once the load is out (a set-up's failure is not the warm-up's), an
    // error before the measured time began is the warm-up's: nothing was
    // measured, and no rate may be claimed.
    const bool warming = phase_ != run_phase::setting_up && at < measure_from_;
    const std::string what = warming ? in_the_warmup(verdict) : verdict;
    // The run ends at its first error: the interval it fell in comes out
    // now, with it, or it would never be printed.
    if (errors_ == 0) {
      intervals_.fail(at);
    } else {
      intervals_.add_error();
    }
    (void)std::fprintf(stderr, "echo_bench: %s\n", what.c_str());
    if (errors_++ == 0) {
      first_error_ = what;
      failed_in_warmup_ = warming;
    }
  }

  // Named with its address, and counted against it.
  void error_on(uint32_t index, const std::string &what) {
    const connection &c = connections_[index];
    tallies_[c.address].errors++;
    error("connection " + std::to_string(index + 1) + " to " +
          server_addresses()[c.address].name + ": " + what);
  }

  // Having measured nothing is not having verified everything. Said once
  // every byte out is back, or the run failed: a server that sent nothing
  // back has had the time-out to show why (closed, reset, held, never
  // accepted), and that is the verdict. Against each address, which all
  // measured nothing.
  void fail_if_nothing_measured() {
    const char *nothing = errors_ != 0 ? nullptr
                          : mode_->timed() && latencies_.count() == 0
                              ? "no message completed in the measured time"
                          : bytes_ == 0
                              ? "no byte came back in the measured time"
                              : nullptr;
    // A tool held up through it measured nothing of the server, and says
    // so: it knows its own delay.
    const std::string held = held_up_words(
        held_up_,
        std::chrono::duration<double>(measured_until_ - measure_from_).count());
    for (size_t i = 0; nothing != nullptr && i < tallies_.size(); i++) {
      tallies_[i].errors++;
      error("to " + server_addresses()[i].name + ": " + nothing + held, end_);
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
                       [](const connection &c) {
                         return c.echoed == c.sent && !c.connecting;
                       });
  }

  // How far this connection may have sent by now: nothing more once the
  // measured time is over.
  unsigned long long send_limit(const connection &c) const {
    return draining() ? c.sent : mode_->send_limit(c);
  }

  // A connection that has heard nothing back for the time-out while it
  // had bytes out: the server is holding its echo, or, where the system
  // can tell, its system never took a byte of them (the handshake was
  // done on this side while the server's listen queue was full, and the
  // sends' retries back off to seconds). Or that is still being made: the
  // server does not accept it. Or that had bytes to send and none out:
  // nothing stopped it from sending but the tool itself, which must not
  // pass for a quiet, correct run.
  void check_stalls(clock_type::time_point now) {
    for (size_t i = 0; i < connections_.size() && errors_ == 0; i++) {
      connection &c = connections_[i];
      if (c.connecting) {
        if (now - c.connect_start >= seconds(connect_timeout(o_))) {
          error_on((uint32_t)i,
                   connect_verdict(CONNECTING, connect_timeout(o_), ""));
        }
        continue;
      }
      if (now - c.last_heard <= seconds(o_.timeout)) {
        continue;
      }
      if (c.sent > c.echoed) {
        // A tool held up (a processor taken, a quota spent) may not have
        // read what came: an echo waiting in the socket is no stall.
        const unsigned long long echoed = c.echoed;
        receive(c, (uint32_t)i);
        if (errors_ != 0 || c.echoed != echoed) {
          continue;
        }
        error_on(
            (uint32_t)i,
            stall_verdict(o_.timeout, bytes_acknowledged(c.fd), c.echoed > 0));
      } else if (c.sent < send_limit(c)) {
        char what[200];
        (void)std::snprintf(what, sizeof what,
                            "echo_bench sent nothing for %g s with every "
                            "byte echoed: its own fault",
                            o_.timeout);
        error_on((uint32_t)i, what);
      }
    }
  }

  // --rate: sends each message that has come due on a connection whose
  // last echo is back (send_schedule.h), its latency counted from when it
  // was due; notes how late it left after it could have.
  void send_due(clock_type::time_point now) {
    send_schedule::message m;
    while (errors_ == 0 && schedule_.take_due(now, m)) {
      begin_message(connections_[m.connection], m.due);
      // It has left once its send is made: a tool held up in the send
      // (a processor taken away, a quota spent) is as late as one that
      // woke late.
      const clock_type::time_point leaves = clock_type::now();
      if (m.due >= measure_from_) {
        lateness_.record(microseconds(leaves - m.could_leave));
        hlog_.record_late(microseconds(leaves - m.could_leave));
      }
      connections_[m.connection].last_heard = leaves;
    }
  }

  // A message begins at t: when it was due, or now. In connect mode it
  // begins with a new connection, on a stream of its own.
  void begin_message(connection &c, clock_type::time_point t) {
    const auto index = (uint32_t)(&c - connections_.data());
    c.last_heard = t;
    c.message_start = t;
    if (mode_->connection_per_message()) {
      c.pattern = pattern_stream(stream_seed(index, ++c.connection), o_.text);
      c.sent = c.echoed = c.out_from = c.out_length = 0;
      std::string why;
      if (!open_connection(c, index, why)) {
        error_on(index, why);
        return;
      }
      if (!draining() && c.message_start >= measure_from_) {
        tallies_[c.address].connections++;
      }
    }
    c.message_end = c.sent + o_.size;
    send_more(c, index);
  }

  void connected(connection &c, uint32_t index) {
    std::string why;
    if (!finish_connect(c, why)) {
      error_on(index, why);
      return;
    }
    send_more(c, index);
  }

  void send_more(connection &c, uint32_t index) {
    std::string why;
    if (!send_up_to(c, index, send_limit(c), why)) {
      error_on(index, why);
    }
  }

  // A few reads at a time: on a shared core the echo can keep arriving as
  // fast as it is read, and the run must still end on time. A read that
  // did not fill the buffer took what was there, and one with every byte
  // echoed has nothing left to take: another would only come back empty.
  void receive(connection &c, uint32_t index) {
    char buffer[65536];
    for (int reads = 0; reads < 4; reads++) {
      std::string why;
      // Its message's echo begins with these bytes.
      const bool first_bytes = c.echoed + o_.size == c.message_end;
      double ago = -1;
      const long n = take_echo(c, buffer, sizeof buffer, why, ago);
      if (n <= 0) {
        if (n < 0) {
          error_on(index, why);
        }
        return;
      }
      c.last_heard = clock_type::now();
      // An echo counts where it arrived: a tool that reads late would
      // otherwise charge its delay to the server, and count a burst of
      // late reads in the measured time that arrived before it.
      c.arrived = c.last_heard;
      if (ago >= 0 && o_.arrival_times) {
        c.arrived = std::max(
            c.message_start,
            c.last_heard - std::chrono::duration_cast<clock_type::duration>(
                               std::chrono::duration<double, std::micro>(ago)));
      }
      if (first_bytes) {
        nagle_.echo_began(index, c.arrived);
      }
      const bool measuring = counts_in_measured_time(
          c.arrived, measure_from_,
          draining() ? measured_until_ : clock_type::time_point::max());
      if (measuring) {
        bytes_ += (unsigned long long)n;
        tallies_[c.address].bytes += (unsigned long long)n;
        intervals_.add_bytes((unsigned long long)n);
        hlog_.add_bytes((unsigned long long)n);
      }
      if (mode_->message_done(c)) {
        complete(c, index, measuring);
        return;
      }
      send_more(c, index);
      if ((size_t)n < sizeof buffer || c.echoed == c.sent) {
        return;
      }
    }
  }

  // The last byte of a message is back: its round trip is measured, and
  // its connection goes on to the next one (in connect mode, closed
  // first), at once or when it is due.
  void complete(connection &c, uint32_t index, bool measuring) {
    if (measuring) {
      const double took = microseconds(c.arrived - c.message_start);
      if (arrival_times_known() && o_.arrival_times) {
        receive_lag_.record(microseconds(c.last_heard - c.arrived));
      }
      latencies_.record(took);
      intervals_.record(took);
      hlog_.record(took);
      nagle_.message_done(index, c.message_start, c.arrived);
    }
    if (mode_->connection_per_message()) {
      drop_connection(c, index);
    }
    if (o_.rate != 0) {
      schedule_.free(index, c.last_heard);
    } else if (!draining()) {
      begin_message(c, c.last_heard);
    }
  }

  const options o_;
  const std::unique_ptr<load_mode> mode_;
  std::vector<connection> connections_;
  long errors_ = 0;
  unsigned long long bytes_ = 0;
  latency_histogram latencies_;   // fixed memory, whatever the run's length
  latency_histogram lateness_;    // --rate: the tool's own, per message
  latency_histogram receive_lag_; // the tool's own: arrival to read
  latency_histogram wake_late_;   // the tool's own: its timed waits
  send_schedule schedule_;        // --rate
  interval_report intervals_;     // --interval
  FILE *hlog_file_;
  hlog_writer hlog_; // --hlog
  nagle_signature nagle_;
  run_figures figures_;
  std::vector<address_figures> tallies_; // at each address's index
  clock_type::time_point measure_from_, end_, measured_until_;
  clock_type::time_point waited_until_; // where the last wait was to end
  double held_up_ = 0; // seconds of the measured time (held_up_between)
  run_phase phase_ = run_phase::setting_up;
  progress_line progress_;
  std::string first_error_;
  bool failed_in_warmup_ = false;
  cpu_times cpu_at_start_, cpu_at_end_;
};

} // namespace

run_outcome run_once(const options &o, FILE *hlog) {
  bench run(o, hlog);
  run_outcome out;
  out.status = run.run();
  out.figures = run.figures();
  out.latencies = run.histograms().latencies;
  out.lateness = run.histograms().lateness;
  return out;
}
