// An echo server that gets one thing wrong, on purpose, so that the tests
// can see a verifier catch it. It serves the listening socket it is handed
// as descriptor 3; the fault strikes the first connection that sends it a
// byte (one that only connects and closes is passed over), at byte 100 of
// that connection's stream, once.
//
// Usage: faulty_echo_server FAULT [MS [LOG]]
//   none      echoes everything correctly
//   flip      one byte changed
//   swap      two adjacent (different) bytes exchanged
//   misroute  the first connection's bytes sent back on the second
//   drop      one byte left out
//   add       one byte put in
//   close     the connection closed half-way through an echo
//   stall     the first connection's echo held back from byte 100 on
//   silent    accepts and never reads or answers
//   swallow   reads a connection's first bytes, echoes none, and closes it
//   pause [MS [LOG]]
//             echoes everything correctly, but stops serving every
//             connection for MS (200) milliseconds once a second, in the
//             middle of the first half of each second after the first byte
//             came (by the system's record of its arrival, however late
//             this server started): the run's own seconds, so that a run's
//             half-second intervals each hold a whole stop or none of it.
//             With LOG, a line for each stretch of over 50 ms outside its
//             stops in which no byte came (a busy machine held up one
//             program or the other): its start and end, in microseconds
//             since the first byte came
//   hold MS [LOG]
//             echoes everything correctly, each block MS milliseconds
//             after it came, one at a time: a server of known speed,
//             1000 / MS blocks a second whatever the connections. Each
//             block is due MS after it came or after the one before it
//             was due, whichever is later, so that a late wake-up on a
//             busy machine makes that echo late but not the ones after it.
//             With LOG, a line for each block echoed: when it went and
//             how long after it was due, in microseconds of the steady
//             clock
//   knee RATE MS
//             echoes everything correctly, at once while fewer than RATE
//             blocks a second came (over the last 500 ms, since the
//             last time no connection was open), each MS
//             milliseconds after it came while more did: a server whose
//             latency steps up past a known rate, with no limit of its
//             own on how many it holds at once
//   flipabove RATE
//             echoes everything correctly until more than RATE blocks a
//             second came (over the last 500 ms), then changes one byte
//   replay    echoes on each connection what the last one to close
//             sent, as far as it went: stale bytes in a fresh connection
//   refuse    echoes everything correctly, and after 20 connections stops
//             listening: every connection after is refused
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int MAX_CLIENTS = 64;
const size_t FAULT_AT = 100;

long long microseconds(std::chrono::steady_clock::duration d) {
  return (long long)std::chrono::duration_cast<std::chrono::microseconds>(d)
      .count();
}

long long microseconds(std::chrono::steady_clock::time_point t) {
  return microseconds(t.time_since_epoch());
}

struct client {
  int fd = -1;
  size_t received = 0; // bytes of its stream read so far
  std::string sent;    // replay: its stream so far
};

bool send_all(int fd, const char *bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    bytes += n;
    count -= (size_t)n;
  }
  return true;
}

// The first index from at on whose byte differs from the next one's, so
// that swapping or dropping there is sure to change the stream; -1 if none.
long first_unlike_pair(const std::string &bytes, size_t at) {
  for (size_t i = at; i + 1 < bytes.size(); i++) {
    if (bytes[i] != bytes[i + 1]) {
      return (long)i;
    }
  }
  return -1;
}

// Applies the fault to a block of the first connection's stream that
// starts at position start; returns false when the connection is to be
// closed after what is left of the block is sent.
bool apply(const std::string &fault, std::string &bytes, size_t start,
           bool &done) {
  if (done && fault == "stall") {
    bytes.clear();
  }
  if (done || start + bytes.size() <= FAULT_AT) {
    return true;
  }
  const size_t at = start >= FAULT_AT ? 0 : FAULT_AT - start;
  if (fault == "flip") {
    bytes[at] = (char)(bytes[at] ^ 0x01);
  } else if (fault == "add") {
    bytes.insert(at, 1, (char)(bytes[at] ^ 0x55));
  } else if (fault == "swap" || fault == "drop") {
    const long i = first_unlike_pair(bytes, at);
    if (i < 0) {
      return true; // not in this block; the next one
    }
    if (fault == "swap") {
      std::swap(bytes[(size_t)i], bytes[(size_t)i + 1]);
    } else {
      bytes.erase((size_t)i, 1);
    }
  } else if (fault == "close" || fault == "stall") {
    bytes.resize(at);
    done = true;
    return fault != "close";
  }
  done = true;
  return true;
}

// When the last byte read from a connection arrived, by the system's
// record (in milliseconds).
std::chrono::steady_clock::time_point arrival_of_last_byte(int fd) {
  tcp_info info = {};
  socklen_t length = sizeof info;
  const auto now = std::chrono::steady_clock::now();
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return now;
  }
  return now - std::chrono::milliseconds(info.tcpi_last_data_recv);
}

// The hold server (see the usage above).
int serve_held(int listener, std::chrono::milliseconds hold, FILE *log) {
  using steady = std::chrono::steady_clock;
  struct block {
    int fd;
    std::string bytes;
    steady::time_point due;
  };
  std::deque<block> waiting;
  std::vector<int> connections;
  steady::time_point last_due;
  // As many connections as come: a capacity search counts them by the
  // rate it asks.
  for (;;) {
    std::vector<pollfd> watched(connections.size() + 1);
    watched[0] = {listener, POLLIN, 0};
    for (size_t i = 0; i < connections.size(); i++) {
      watched[i + 1] = {connections[i], POLLIN, 0};
    }
    timespec until_due = {};
    if (!waiting.empty()) {
      const auto left = std::max(steady::duration::zero(),
                                 waiting.front().due - steady::now());
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      until_due = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    }
    if (ppoll(watched.data(), watched.size(),
              waiting.empty() ? nullptr : &until_due, nullptr) < 0) {
      return 1;
    }
    const auto came = steady::now();
    if ((watched[0].revents & POLLIN) != 0) {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd >= 0) {
        connections.push_back(fd);
      }
    }
    // A connection accepted just now is read from on the next pass.
    for (size_t i = 0; i + 1 < watched.size(); i++) {
      if ((watched[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      const int fd = connections[i];
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        // Its number may come back with the next connection.
        waiting.erase(
            std::remove_if(waiting.begin(), waiting.end(),
                           [fd](const block &b) { return b.fd == fd; }),
            waiting.end());
        close(fd);
        connections[i] = -1;
        continue;
      }
      last_due = std::max(came, last_due) + hold;
      waiting.push_back({fd, std::string(buffer, (size_t)n), last_due});
    }
    connections.erase(std::remove(connections.begin(), connections.end(), -1),
                      connections.end());
    while (!waiting.empty() && steady::now() >= waiting.front().due) {
      const block &b = waiting.front();
      send_all(b.fd, b.bytes.data(), b.bytes.size());
      if (log != nullptr) {
        const auto gone = steady::now();
        (void)std::fprintf(log, "%lld %lld\n", microseconds(gone),
                           microseconds(gone - b.due));
        (void)std::fflush(log);
      }
      waiting.pop_front();
    }
  }
}

// The knee and flipabove servers (see the usage above): the blocks that
// came over the last 500 ms tell the rate (long enough that a burst of
// late sends does not tip it); a held block is due MS after it came, so
// the held ones go in the order they came.
int serve_knee(int listener, double rate, std::chrono::milliseconds hold,
               bool flip) {
  using steady = std::chrono::steady_clock;
  const auto window = std::chrono::milliseconds(500);
  struct block {
    int fd;
    std::string bytes;
    steady::time_point due;
  };
  std::deque<block> waiting;
  std::deque<steady::time_point> came_in_window;
  std::vector<int> connections;
  bool flipped = false;
  for (;;) {
    std::vector<pollfd> watched(connections.size() + 1);
    watched[0] = {listener, POLLIN, 0};
    for (size_t i = 0; i < connections.size(); i++) {
      watched[i + 1] = {connections[i], POLLIN, 0};
    }
    timespec until_due = {};
    if (!waiting.empty()) {
      const auto left = std::max(steady::duration::zero(),
                                 waiting.front().due - steady::now());
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      until_due = {(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    }
    if (ppoll(watched.data(), watched.size(),
              waiting.empty() ? nullptr : &until_due, nullptr) < 0) {
      return 1;
    }
    if ((watched[0].revents & POLLIN) != 0) {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd >= 0) {
        connections.push_back(fd);
      }
    }
    // A connection accepted just now is read from on the next pass.
    for (size_t i = 0; i + 1 < watched.size(); i++) {
      if ((watched[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      const int fd = connections[i];
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        waiting.erase(
            std::remove_if(waiting.begin(), waiting.end(),
                           [fd](const block &b) { return b.fd == fd; }),
            waiting.end());
        close(fd);
        connections[i] = -1;
        continue;
      }
      const auto came = steady::now();
      came_in_window.push_back(came);
      while (came - came_in_window.front() > window) {
        came_in_window.pop_front();
      }
      const bool above = (double)came_in_window.size() >
                         rate * std::chrono::duration<double>(window).count();
      std::string bytes(buffer, (size_t)n);
      if (above && flip && !flipped) {
        bytes[0] = (char)(bytes[0] ^ 0x20);
        flipped = true;
      }
      waiting.push_back({fd, bytes, above && !flip ? came + hold : came});
    }
    connections.erase(std::remove(connections.begin(), connections.end(), -1),
                      connections.end());
    // A run's rate is its own: the one before it, all of whose
    // connections are gone, does not count in it.
    if (connections.empty()) {
      came_in_window.clear();
    }
    // Those due now go, and the ones echoed at once beside held ones too.
    const auto now = steady::now();
    for (auto b = waiting.begin(); b != waiting.end();) {
      if (now >= b->due) {
        send_all(b->fd, b->bytes.data(), b->bytes.size());
        b = waiting.erase(b);
      } else {
        ++b;
      }
    }
    std::stable_sort(
        waiting.begin(), waiting.end(),
        [](const block &a, const block &b) { return a.due < b.due; });
  }
}

} // namespace

int main(int argc, char **argv) {
  const std::string fault = argc > 1 ? argv[1] : "none";
  const int listener = 3;
  if (fault == "knee" || fault == "flipabove") {
    return serve_knee(listener, argc > 2 ? std::stod(argv[2]) : 1000,
                      std::chrono::milliseconds(
                          fault == "knee" && argc > 3 ? std::stol(argv[3]) : 0),
                      fault == "flipabove");
  }
  if (fault == "hold") {
    return serve_held(
        listener, std::chrono::milliseconds(argc > 2 ? std::stol(argv[2]) : 0),
        argc > 3 ? std::fopen(argv[3], "w") : nullptr);
  }
  const std::chrono::milliseconds stop(
      fault == "pause" && argc > 2 ? std::stol(argv[2]) : 200);
  const auto pause_from = (std::chrono::milliseconds(500) - stop) / 2;
  const auto pause_to = pause_from + stop;
  std::chrono::steady_clock::time_point first_came;
  bool came = false;
  FILE *gaps =
      fault == "pause" && argc > 3 ? std::fopen(argv[3], "w") : nullptr;
  std::chrono::steady_clock::time_point last_busy;
  std::string previous; // replay: what the last connection to close sent
  int accepted = 0;
  client clients[MAX_CLIENTS];
  int count = 0;
  bool done = false;
  int target = -1; // the client the fault strikes
  for (;;) {
    pollfd watched[MAX_CLIENTS + 1] = {};
    // Once shut, the listening socket is no more to be watched.
    watched[0] = {fault == "refuse" && accepted >= 20 ? -1 : listener, POLLIN,
                  0};
    for (int i = 0; i < count; i++) {
      // Nothing is read of a silent server's clients, nor of the first
      // one until the second is there to take its bytes.
      const bool reads = fault != "silent" &&
                         !(fault == "misroute" && i == 0 && count < 2) &&
                         clients[i].fd >= 0;
      watched[i + 1] = {reads ? clients[i].fd : -1, POLLIN, 0};
    }
    if (poll(watched, (nfds_t)count + 1, -1) < 0) {
      return 1;
    }
    if (fault == "pause" && came) {
      const auto into_second =
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - first_came) %
          std::chrono::seconds(1);
      if (into_second >= pause_from && into_second < pause_to) {
        std::this_thread::sleep_for(pause_to - into_second);
        last_busy = std::chrono::steady_clock::now();
      }
    }
    if ((watched[0].revents & POLLIN) != 0) {
      // A closed client's place is taken again (not the first's, nor the
      // one the fault struck), so that clients that come and go never run
      // out.
      int place = 1;
      while (place < count && (clients[place].fd >= 0 || place == target)) {
        place++;
      }
      if (count == 0 || place == count) {
        place = count < MAX_CLIENTS ? count++ : -1;
      }
      if (place >= 0) {
        clients[place] = client();
        clients[place].fd = accept(listener, nullptr, nullptr);
      }
      if (fault == "refuse" && ++accepted == 20) {
        // Shut, the socket stops listening for the test's copy of it too.
        (void)shutdown(listener, SHUT_RDWR);
      }
    }
    for (int i = 0; i < count; i++) {
      if ((watched[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      client &c = clients[i];
      char buffer[4096];
      const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0 && !came) {
        first_came = arrival_of_last_byte(c.fd);
        came = true;
        last_busy = first_came;
      }
      const auto now = std::chrono::steady_clock::now();
      if (n > 0 && gaps != nullptr &&
          now - last_busy > std::chrono::milliseconds(50)) {
        (void)std::fprintf(gaps, "%lld %lld\n",
                           microseconds(last_busy - first_came),
                           microseconds(now - first_came));
        (void)std::fflush(gaps);
      }
      if (n <= 0) {
        close(c.fd);
        c.fd = -1;
        if (fault == "replay" && !c.sent.empty()) {
          previous = c.sent;
        }
        continue;
      }
      if (fault == "swallow") {
        close(c.fd);
        c.fd = -1;
        continue;
      }
      std::string bytes(buffer, (size_t)n);
      if (fault == "replay") {
        c.sent += bytes;
        for (size_t k = 0; k < bytes.size(); k++) {
          if (c.received + k < previous.size()) {
            bytes[k] = previous[c.received + k];
          }
        }
      }
      int to = c.fd;
      bool stays_open = true;
      if (i == 0 && fault == "misroute") {
        to = clients[1].fd;
      } else if (fault == "replay" || fault == "refuse") {
        // Their fault is not in the bytes' journey.
      } else if (i == target || target < 0) {
        target = i;
        stays_open = apply(fault, bytes, c.received, done);
      }
      c.received += (size_t)n;
      if (to >= 0 && !bytes.empty()) {
        send_all(to, bytes.data(), bytes.size());
      }
      last_busy = std::chrono::steady_clock::now();
      if (!stays_open) {
        close(c.fd);
        c.fd = -1;
      }
    }
  }
}
