// Drives the echo server on 127.0.0.1 with up to 63 clients doing, at
// random, messages of 1 byte to 64 KiB, bursts written without reading,
// half-closes, abrupt resets in the middle of an echo and reconnects. Every
// byte a client gets back is checked against what it sent. Seeded and
// reproducible: the seed is printed and can be given back with --seed.
//
// Exit status 0 when every byte came back in order; 1 on a lost, extra or
// changed byte, an unexpected end, a stall, or a server that stopped.
//
// With --failing-calls 1 the server's own system calls are made to fail:
// it may then end a connection before the whole echo, once for each
// failure line on its console; what came back must still be right.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "verify/pattern_stream.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct options {
  uint64_t seed = 0;
  double seconds = 10;
  int clients = 63;
  int port = 9001;
  size_t max_message = 65536;
  std::string console; // the server's console, to check turned-away counts
  bool failing_calls = false;
};

const char TURNED_AWAY[] = "CONEXION CERRADA: LIMITE DE CLIENTES ALCANZADO\n";
const char ANNOUNCED[] = "COMUNICACION ESTABLECIDA CON CLIENTE\n";
// The lines of a receive or send that failed: each ends one client.
const char *const FAILED_CALLS[] = {"ERROR AL LLAMAR AL RECV:: ",
                                    "ERROR AL LLAMAR AL SEND: "};
// The server accepts one connection a pass from a listen queue of 5.
const int MOST_CONNECTING = 4;

// How many times the file holds text, or -1 without a file.
long lines_in(const std::string &path, const std::string &text) {
  if (path.empty()) {
    return -1;
  }
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return -1;
  }
  std::string content;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    content.append(buffer, n);
  }
  std::fclose(file);
  long count = 0;
  for (size_t at = content.find(text); at != std::string::npos;
       at = content.find(text, at + 1)) {
    count++;
  }
  return count;
}

struct figures {
  long connections = 0, messages = 0, resets = 0, turned_away = 0;
  long ended_early = 0; // by the server, part-way through an echo
  long long bytes_verified = 0;
  long errors = 0;
};

enum class plan { message, burst, half_close, reset, reconnect };

struct client {
  int fd = -1;
  bool connecting = false;
  pattern_stream pattern;
  unsigned long long sent = 0, echoed = 0, target = 0, reset_at = 0;
  plan current = plan::message;
  bool shut = false;
  clock_type::time_point last_progress, reconnect_at;
};

class chaos {
public:
  explicit chaos(const options &o)
      : o_(o), random_(o.seed), clients_(o.clients) {}

  int run() {
    const auto start = clock_type::now();
    const auto stop_at =
        start + std::chrono::duration_cast<clock_type::duration>(
                    std::chrono::duration<double>(o_.seconds));
    for (client &c : clients_) {
      c.reconnect_at = start;
    }
    // Run the chaos, then let every client finish what it has in flight.
    while (clock_type::now() < stop_at && stats_.errors == 0) {
      step(false);
    }
    const auto drain_until = clock_type::now() + std::chrono::seconds(20);
    while (busy() && clock_type::now() < drain_until && stats_.errors == 0) {
      step(true);
    }
    for (client &c : clients_) {
      if (c.fd >= 0 && c.echoed != c.sent && stats_.errors == 0) {
        fail(c, "echo not complete when the run ended");
      }
      drop(c);
    }
    check_turned_away();
    std::printf("seed %llu: clients %d, connections %ld, messages %ld, bytes "
                "verified %lld, resets %ld, turned away %ld, ended early "
                "%ld, errors %ld\n",
                (unsigned long long)o_.seed, o_.clients, stats_.connections,
                stats_.messages, stats_.bytes_verified, stats_.resets,
                stats_.turned_away, stats_.ended_early, stats_.errors);
    return stats_.errors == 0 ? 0 : 1;
  }

private:
  // A connection that ended before any echo was either turned away by the
  // server, which says so, or never accepted: more than that means the
  // server dropped clients it served.
  void check_turned_away() {
    const long refused = lines_in(o_.console, TURNED_AWAY);
    const long announced = lines_in(o_.console, ANNOUNCED);
    if (refused < 0 || announced < 0) {
      return;
    }
    const long never_accepted = stats_.connections - announced;
    if (o_.failing_calls) {
      check_failure_lines(refused, never_accepted);
      return;
    }
    if (stats_.turned_away - refused > never_accepted) {
      std::fprintf(stderr,
                   "error: %ld connections ended before any echo; the server "
                   "turned away %ld and %ld were never accepted\n",
                   stats_.turned_away, refused, never_accepted);
      stats_.errors++;
    }
  }

  // Every connection the server ended before its whole echo is accounted
  // for: turned away, never accepted, or hit by a failed call that the
  // console shows.
  void check_failure_lines(long refused, long never_accepted) {
    long failures = 0;
    for (const char *line : FAILED_CALLS) {
      failures += lines_in(o_.console, line);
    }
    const long early = stats_.turned_away + stats_.ended_early;
    if (early > refused + never_accepted + failures) {
      std::fprintf(stderr,
                   "error: the server ended %ld connections early; it turned "
                   "away %ld, %ld were never accepted and its console shows "
                   "%ld failed calls\n",
                   early, refused, never_accepted, failures);
      stats_.errors++;
    }
  }

  bool busy() const {
    for (const client &c : clients_) {
      if (c.fd >= 0 && (c.connecting || c.echoed != c.sent || c.shut)) {
        return true;
      }
    }
    return false;
  }

  unsigned long long pick(unsigned long long low, unsigned long long high) {
    return std::uniform_int_distribution<unsigned long long>(low,
                                                             high)(random_);
  }

  // Mostly small messages, now and then up to the largest.
  unsigned long long message_size() {
    return pick(0, 3) == 0 ? pick(1, o_.max_message) : pick(1, 256);
  }

  void fail(client &c, const char *what) {
    std::fprintf(
        stderr, "error: %s (plan %d, sent %llu, echoed %llu; seed %llu)\n",
        what, (int)c.current, c.sent, c.echoed, (unsigned long long)o_.seed);
    stats_.errors++;
  }

  void drop(client &c) {
    if (c.fd >= 0) {
      close(c.fd);
    }
    c.fd = -1;
    c.reconnect_at = clock_type::now() + milliseconds(pick(0, 30));
  }

  void connect_client(client &c) {
    c = client();
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)o_.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint64_t stream_seed = random_();
    c.pattern = pattern_stream(stream_seed);
    c.last_progress = clock_type::now();
    c.connecting = true;
    if (connect(c.fd, (const sockaddr *)&address, sizeof address) != 0 &&
        errno != EINPROGRESS) {
      fail(c, "cannot connect: the server has stopped");
      drop(c);
      return;
    }
    stats_.connections++;
  }

  void choose_plan(client &c, bool draining) {
    if (draining) {
      return;
    }
    const unsigned long long roll = pick(0, 99);
    c.current = roll < 55   ? plan::message
                : roll < 70 ? plan::burst
                : roll < 80 ? plan::half_close
                : roll < 88 ? plan::reset
                            : plan::reconnect;
    switch (c.current) {
    case plan::message:
    case plan::half_close:
      c.target += message_size();
      break;
    case plan::burst:
      c.target += pick(64 * 1024, 1024 * 1024);
      break;
    case plan::reset:
      c.target += pick(1, 1024 * 1024);
      c.reset_at = pick(c.sent + 1, c.target);
      break;
    case plan::reconnect:
      shutdown(c.fd, SHUT_WR);
      c.shut = true;
      break;
    }
  }

  void send_some(client &c) {
    char chunk[65536];
    while (c.sent < c.target) {
      const size_t n =
          (size_t)std::min<unsigned long long>(sizeof chunk, c.target - c.sent);
      c.pattern.fill(c.sent, chunk, n);
      const ssize_t taken = send(c.fd, chunk, n, MSG_NOSIGNAL);
      if (taken < 0) {
        if (errno != EAGAIN) {
          ended(c);
        }
        return;
      }
      c.sent += (unsigned long long)taken;
      if (c.current == plan::reset && c.sent >= c.reset_at) {
        // Abort in the middle of the echo: what was sent is forgotten.
        const linger abort_on_close = {1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort_on_close,
                   sizeof abort_on_close);
        stats_.resets++;
        drop(c);
        return;
      }
    }
    if (c.current == plan::half_close && !c.shut) {
      shutdown(c.fd, SHUT_WR);
      c.shut = true;
    }
  }

  void receive_some(client &c) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        if (c.echoed + (unsigned long long)n > c.sent) {
          fail(c, "more bytes came back than were sent");
          drop(c);
          return;
        }
        if (c.pattern.check(c.echoed, buffer, (size_t)n) != (size_t)n) {
          fail(c, "a byte came back changed or out of order");
          drop(c);
          return;
        }
        c.echoed += (unsigned long long)n;
        stats_.bytes_verified += n;
        c.last_progress = clock_type::now();
        continue;
      }
      if (n == 0 || errno != EAGAIN) {
        ended(c);
      }
      return;
    }
  }

  // The server ended the connection (an end or a reset): expected after our
  // own end once every byte is back; or before any echo for a connection
  // that was turned away, by the server past its limit or by the system
  // when the server's short listen queue overflowed (checked against the
  // console at the end).
  void ended(client &c) {
    if (c.shut && c.echoed == c.sent) {
      stats_.messages += c.current == plan::half_close;
      drop(c);
    } else if (c.echoed == 0) {
      stats_.turned_away++;
      drop(c);
    } else if (o_.failing_calls) {
      stats_.ended_early++;
      drop(c);
    } else {
      fail(c, "the server ended the connection before the whole echo");
      drop(c);
    }
  }

  void step(bool draining) {
    const auto now = clock_type::now();
    std::vector<pollfd> entries;
    std::vector<client *> owners;
    // A connection counts as waiting in the listen queue until its first
    // echo arrives.
    int connecting = 0;
    for (const client &c : clients_) {
      connecting += c.fd >= 0 && c.echoed == 0;
    }
    for (client &c : clients_) {
      if (c.fd < 0 && !draining && now >= c.reconnect_at &&
          connecting < MOST_CONNECTING) {
        connect_client(c);
        connecting++;
      }
      if (c.fd < 0) {
        continue;
      }
      if (!c.connecting && c.echoed == c.sent && c.sent == c.target &&
          !c.shut) {
        if (c.target > 0) {
          stats_.messages++;
        }
        choose_plan(c, draining);
      }
      if (now - c.last_progress > std::chrono::seconds(10) &&
          (c.echoed != c.sent || c.shut)) {
        fail(c, "no progress for 10 s: the server stalled");
        drop(c);
        continue;
      }
      short events = POLLIN;
      if (c.connecting || (c.sent < c.target && !c.shut)) {
        events |= POLLOUT;
      }
      // A burst is written without reading until all of it has gone.
      if (c.current == plan::burst && c.sent < c.target) {
        events &= (short)~POLLIN;
      }
      entries.push_back({c.fd, events, 0});
      owners.push_back(&c);
    }
    if (entries.empty()) {
      std::this_thread::sleep_for(milliseconds(5));
      return;
    }
    if (poll(entries.data(), entries.size(), 50) <= 0) {
      return;
    }
    for (size_t i = 0; i < entries.size(); i++) {
      client &c = *owners[i];
      const short ready = entries[i].revents;
      if (ready == 0 || c.fd != entries[i].fd) {
        continue;
      }
      if (c.connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
          fail(c, "cannot connect: the server has stopped");
          drop(c);
          continue;
        }
        c.connecting = false;
      }
      if ((ready & (POLLIN | POLLHUP | POLLERR)) != 0) {
        receive_some(c);
      }
      if (c.fd >= 0 && (ready & POLLOUT) != 0) {
        send_some(c);
      }
    }
  }

  const options o_;
  std::mt19937_64 random_;
  std::vector<client> clients_;
  figures stats_;
};

} // namespace

int main(int argc, char **argv) {
  options o;
  o.seed = std::random_device()();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char *value = argv[i + 1];
    if (name == "--seed") {
      o.seed = std::strtoull(value, nullptr, 10);
    } else if (name == "--seconds") {
      o.seconds = std::atof(value);
    } else if (name == "--clients") {
      o.clients = std::atoi(value);
    } else if (name == "--port") {
      o.port = std::atoi(value);
    } else if (name == "--console") {
      o.console = value;
    } else if (name == "--failing-calls") {
      o.failing_calls = std::strcmp(value, "1") == 0;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seed N] [--seconds S] [--clients 1..63] "
                   "[--port P] [--console FILE] [--failing-calls 0|1]\n",
                   argv[0]);
      return 2;
    }
  }
  if (o.clients < 1 || o.clients > 63) {
    std::fprintf(stderr, "--clients takes 1 to 63\n");
    return 2;
  }
  std::printf("chaos client: seed %llu\n", (unsigned long long)o.seed);
  std::fflush(stdout);
  return chaos(o).run();
}
