// echo_bench: a load generator for any TCP echo server that checks every
// byte. One thread, non-blocking sockets, epoll. Every connection sends its
// own pseudo-random bytes and checks every byte that comes back.
//
//   pingpong: one message in flight per connection (round-trip latency)
//   stream:   writes as fast as the echo returns, at most a window ahead
//
// Prints messages/s, MB/s and latency p50/p99/max (with --json, one JSON
// object); with --cpu-pid, also the processor time that process (the
// server) spent over the measured interval, per message and per MB.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "pattern_stream.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Exit statuses a script can rely on.
enum exit_status {
  PASSED = 0,
  VERIFICATION_FAILED = 1, // a lost, extra, changed or misrouted byte, an
                           // unexpected close or a stall
  SET_UP_FAILED = 2,       // bad options, an unknown host, no connection
};

const char USAGE[] =
    "usage: echo_bench [options]\n"
    "Drives a TCP echo server and checks every byte that comes back.\n"
    "\n"
    "  --host HOST           IPv4 address or name (default 127.0.0.1)\n"
    "  --port PORT           (default 9001)\n"
    "  --mode pingpong|stream\n"
    "                        pingpong: one message in flight per connection,\n"
    "                        for round-trip latency (default); stream: write\n"
    "                        as fast as the echo returns, a window ahead\n"
    "  --connections N       1 to 1000 (default 1)\n"
    "  --size BYTES          message size (default 64)\n"
    "  --seconds S           measured time (default 2)\n"
    "  --warmup S            unmeasured time first (default 0.5)\n"
    "  --window BYTES        stream: how far ahead of the echo to write\n"
    "                        (default four messages, at least 64 KiB)\n"
    "  --payload binary|text binary: every byte value (default); text:\n"
    "                        printable ASCII only\n"
    "  --cpu-pid PID         also report that local process's processor\n"
    "                        time over the measured interval\n"
    "  --json                one JSON object instead of text\n"
    "  --help                this text\n"
    "\n"
    "Exit status: 0 every byte came back as sent; 1 a byte was lost, added,\n"
    "changed or misrouted, a connection closed or the echo stalled for 5 s;\n"
    "2 bad options, an unknown host or no connection.\n";

struct options {
  std::string mode = "pingpong";
  std::string host = "127.0.0.1";
  int port = 9001;
  int connections = 1;
  size_t size = 64;
  double seconds = 2;
  double warmup = 0.5;
  size_t window = 0; // stream mode; 0: four messages, at least 64 KiB
  bool text = false; // printable bytes only, no zero byte
  int cpu_pid = 0;   // a process whose processor time is reported
  bool json = false;
};

// The processor time a process has used so far, in seconds, summed over its
// threads from the scheduler's nanosecond counts; -1 when it cannot be read.
double cpu_seconds_of(int pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *listing = opendir(tasks.c_str());
  if (listing == nullptr) {
    return -1;
  }
  unsigned long long nanoseconds = 0;
  while (const dirent *entry = readdir(listing)) {
    std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
    unsigned long long on_cpu = 0;
    if (entry->d_name[0] != '.' && schedstat >> on_cpu) {
      nanoseconds += on_cpu;
    }
  }
  closedir(listing);
  return (double)nanoseconds / 1e9;
}

struct connection {
  int fd = -1;
  pattern_stream pattern;
  unsigned long long sent = 0, echoed = 0;
  unsigned long long message_end = 0; // pingpong: echo count that ends it
  clock_type::time_point message_start;
  bool want_write = false;
};

class bench {
public:
  explicit bench(const options &o) : o_(o), connections_(o.connections) {}

  int run() {
    if (!find_server()) {
      return SET_UP_FAILED;
    }
    epoll_ = epoll_create1(0);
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
    last_progress_ = start;
    for (connection &c : connections_) {
      start_sending(c);
    }
    epoll_event events[256];
    while (errors_ == 0) {
      const auto now = clock_type::now();
      if (now >= end) {
        break;
      }
      if (o_.cpu_pid > 0 && !cpu_sampled_ && now >= measure_from_) {
        cpu_at_start_ = cpu_seconds_of(o_.cpu_pid);
        cpu_sampled_ = true;
      }
      if (now - last_progress_ > std::chrono::seconds(5)) {
        error("no byte came back for 5 s: the server stalled");
        break;
      }
      const int ready = epoll_wait(epoll_, events, 256, 100);
      for (int i = 0; i < ready && errors_ == 0; i++) {
        connection &c = connections_[events[i].data.u32];
        if ((events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) {
          receive(c);
        }
        if ((events[i].events & EPOLLOUT) != 0 && errors_ == 0) {
          send_more(c);
        }
      }
    }
    const double cpu_at_end = o_.cpu_pid > 0 ? cpu_seconds_of(o_.cpu_pid) : -1;
    const double server_cpu =
        cpu_at_start_ >= 0 && cpu_at_end >= 0 ? cpu_at_end - cpu_at_start_ : -1;
    for (connection &c : connections_) {
      close(c.fd);
    }
    close(epoll_);
    // A run that failed during the warm-up measured nothing.
    report(std::max(0.0, std::chrono::duration<double>(clock_type::now() -
                                                       measure_from_)
                             .count()),
           server_cpu);
    return errors_ == 0 ? PASSED : VERIFICATION_FAILED;
  }

private:
  static clock_type::duration seconds(double s) {
    return std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double>(s));
  }

  void error(const std::string &what) {
    (void)std::fprintf(stderr, "echo_bench: %s\n", what.c_str());
    errors_++;
  }

  bool find_server() {
    addrinfo wanted = {};
    wanted.ai_family = AF_INET;
    wanted.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int result = getaddrinfo(o_.host.c_str(), nullptr, &wanted, &found);
    if (result != 0) {
      (void)std::fprintf(stderr, "echo_bench: %s: %s\n", o_.host.c_str(),
                         gai_strerror(result));
      return false;
    }
    std::memcpy(&server_, found->ai_addr, sizeof server_);
    server_.sin_port = htons((unsigned short)o_.port);
    freeaddrinfo(found);
    return true;
  }

  bool open_connection(connection &c, size_t index) {
    c.fd = socket(AF_INET, SOCK_STREAM, 0);
    // A blocking connect keeps the start simple.
    if (connect(c.fd, (const sockaddr *)&server_, sizeof server_) != 0) {
      error("cannot connect: " + std::string(std::strerror(errno)));
      return false;
    }
    const int on = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    const uint64_t seed = 0x5eed0000ull + index;
    c.pattern = pattern_stream(seed, o_.text);
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u32 = (uint32_t)index;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event);
    return true;
  }

  void watch_writes(connection &c, bool on) {
    if (c.want_write == on) {
      return;
    }
    c.want_write = on;
    epoll_event event = {};
    event.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    event.data.u32 = (uint32_t)(&c - connections_.data());
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
  }

  size_t window() const {
    return o_.window != 0 ? o_.window
                          : std::max<size_t>(4 * o_.size, size_t{64} * 1024);
  }

  // How far ahead of the echo this connection may write.
  unsigned long long send_limit(const connection &c) const {
    return o_.mode == "pingpong" ? c.message_end : c.echoed + window();
  }

  void start_sending(connection &c) {
    if (o_.mode == "pingpong") {
      c.message_end = c.sent + o_.size;
      c.message_start = clock_type::now();
    }
    send_more(c);
  }

  void send_more(connection &c) {
    char chunk[65536];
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
      const size_t n =
          (size_t)std::min<unsigned long long>(sizeof chunk, limit - c.sent);
      c.pattern.fill(c.sent, chunk, n);
      const ssize_t taken = send(c.fd, chunk, n, MSG_NOSIGNAL);
      if (taken < 0) {
        if (errno == EAGAIN) {
          watch_writes(c, true);
        } else {
          error("send failed: " + std::string(std::strerror(errno)));
        }
        return;
      }
      c.sent += (unsigned long long)taken;
    }
  }

  // A few reads at a time: on a shared core the echo can keep arriving as
  // fast as it is read, and the run must still end on time.
  void receive(connection &c) {
    char buffer[65536];
    for (int reads = 0; reads < 4; reads++) {
      const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n == 0) {
        error("the server closed a connection");
        return;
      }
      if (n < 0) {
        if (errno != EAGAIN) {
          error("receive failed: " + std::string(std::strerror(errno)));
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
      last_progress_ = clock_type::now();
      const bool measuring = last_progress_ >= measure_from_;
      if (measuring) {
        bytes_ += (unsigned long long)n;
      }
      if (o_.mode == "pingpong" && c.echoed == c.message_end) {
        if (measuring) {
          latencies_.push_back(std::chrono::duration<double, std::micro>(
                                   last_progress_ - c.message_start)
                                   .count());
        }
        start_sending(c);
      } else if (o_.mode == "stream") {
        send_more(c);
      }
    }
  }

  double percentile(double p) {
    if (latencies_.empty()) {
      return 0;
    }
    const size_t k = std::min(latencies_.size() - 1,
                              (size_t)(p * (double)latencies_.size()));
    std::nth_element(latencies_.begin(), latencies_.begin() + (long)k,
                     latencies_.end());
    return latencies_[k];
  }

  void report(double elapsed, double server_cpu) {
    const double per_second = elapsed > 0 ? 1 / elapsed : 0;
    const double messages = (double)bytes_ / (double)o_.size * per_second;
    const double megabytes = (double)bytes_ / 1e6 * per_second;
    // The server's cost per unit of work; -1 when not measured.
    const bool costed = server_cpu >= 0 && bytes_ > 0;
    const double cpu_us_per_message =
        costed ? server_cpu * 1e6 / ((double)bytes_ / (double)o_.size) : -1;
    const double cpu_ms_per_mb =
        costed ? server_cpu * 1e3 / ((double)bytes_ / 1e6) : -1;
    const double p50 = percentile(0.50), p99 = percentile(0.99);
    const double most =
        latencies_.empty()
            ? 0
            : *std::max_element(latencies_.begin(), latencies_.end());
    // Latency is a round trip's: stream mode has none to report.
    if (o_.json) {
      std::printf("{\"mode\": \"%s\", \"connections\": %d, \"size\": %zu, "
                  "\"seconds\": %.3f, \"messages_per_s\": %.1f, "
                  "\"mb_per_s\": %.2f, \"p50_us\": %.1f, \"p99_us\": %.1f, "
                  "\"max_us\": %.1f, \"payload\": \"%s\", "
                  "\"server_cpu_s\": %.4f, \"server_cpu_us_per_message\": "
                  "%.3f, \"server_cpu_ms_per_mb\": %.4f, \"errors\": %ld}\n",
                  o_.mode.c_str(), o_.connections, o_.size, elapsed, messages,
                  megabytes, p50, p99, most, o_.text ? "text" : "binary",
                  server_cpu, cpu_us_per_message, cpu_ms_per_mb, errors_);
    } else if (o_.mode == "stream") {
      std::printf("%s %d x %zu B: %.0f messages/s, %.1f MB/s, errors %ld\n",
                  o_.mode.c_str(), o_.connections, o_.size, messages, megabytes,
                  errors_);
    } else {
      std::printf("%s %d x %zu B: %.0f messages/s, %.1f MB/s, latency p50 "
                  "%.1f us, p99 %.1f us, max %.1f us, errors %ld\n",
                  o_.mode.c_str(), o_.connections, o_.size, messages, megabytes,
                  p50, p99, most, errors_);
    }
    if (costed && !o_.json) {
      std::printf("server processor time: %.3f s, %.2f us per message, "
                  "%.3f ms per MB\n",
                  server_cpu, cpu_us_per_message, cpu_ms_per_mb);
    }
  }

  const options o_;
  sockaddr_in server_ = {};
  std::vector<connection> connections_;
  int epoll_ = -1;
  long errors_ = 0;
  unsigned long long bytes_ = 0;
  std::vector<double> latencies_;
  clock_type::time_point measure_from_, last_progress_;
  bool cpu_sampled_ = false;
  double cpu_at_start_ = -1;
};

// A whole number, or -1 when the text is not one.
long number(const char *text) {
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' ? value : -1;
}

} // namespace

int main(int argc, char **argv) {
  options o;
  for (int i = 1; i < argc; i++) {
    const std::string name = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : "";
    bool takes_value = true;
    if (name == "--mode") {
      o.mode = value;
    } else if (name == "--host") {
      o.host = value;
    } else if (name == "--port") {
      o.port = (int)number(value);
    } else if (name == "--connections") {
      o.connections = (int)number(value);
    } else if (name == "--size") {
      o.size = std::strtoull(value, nullptr, 10);
    } else if (name == "--seconds") {
      o.seconds = std::strtod(value, nullptr);
    } else if (name == "--warmup") {
      o.warmup = std::strtod(value, nullptr);
    } else if (name == "--window") {
      o.window = std::strtoull(value, nullptr, 10);
    } else if (name == "--payload") {
      o.text = std::string(value) == "text";
      if (!o.text && std::string(value) != "binary") {
        o.mode.clear();
        break;
      }
    } else if (name == "--cpu-pid") {
      o.cpu_pid = (int)number(value);
    } else if (name == "--json") {
      o.json = true;
      takes_value = false;
    } else if (name == "--help") {
      (void)std::fputs(USAGE, stdout);
      return PASSED;
    } else {
      o.mode.clear();
      break;
    }
    i += takes_value;
  }
  if ((o.mode != "pingpong" && o.mode != "stream") || o.host.empty() ||
      o.port < 1 || o.port > 65535 || o.connections < 1 ||
      o.connections > 1000 || o.size < 1 || o.seconds <= 0 ||
      o.seconds > 3600 || o.warmup < 0) {
    (void)std::fputs(USAGE, stderr);
    return SET_UP_FAILED;
  }
  return bench(o).run();
}
