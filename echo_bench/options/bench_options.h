// echo_bench's command line: what a run is asked to do, read strictly, so
// that a mistyped value is refused instead of quietly measuring nothing.
#ifndef BENCH_BENCH_OPTIONS_H
#define BENCH_BENCH_OPTIONS_H

#include <cstddef>
#include <string>

// The largest message and window. Four messages (the default window) of the
// largest size are 64 MiB in flight on one connection, more than the socket
// buffers of both ends can hold on Linux (a few MiB each way), so anything
// larger would only wait on them and measure nothing new.
constexpr size_t MAX_SIZE = size_t{16} << 20;
constexpr size_t MAX_WINDOW = size_t{64} << 20;
// The largest process number Linux hands out (PID_MAX_LIMIT).
constexpr long MAX_PID = 4194304;
// The longest time in seconds any of the times may be.
constexpr double MAX_SECONDS = 3600;
// The most messages a second --rate may ask for: about what one thread of
// the tool can send and check against the fastest loopback server, so that
// a higher rate would measure the tool, not the server.
constexpr unsigned long long MAX_RATE = 1000000;
// The most connections asked for: the process's descriptor limit is what
// holds them (checked when the run starts), not this.
constexpr unsigned long long MAX_CONNECTIONS = 1000000;

struct options {
  std::string mode = "pingpong";
  std::string host = "127.0.0.1";
  int port = 9001;
  int connections = 1;
  size_t size = 64;
  double seconds = 2;
  double warmup = 0.5;
  double timeout = 5; // how long a connection may wait for any echo byte
  double connect_timeout = 0; // how long a connect may take; 0: --timeout
  size_t window = 0;          // stream mode; 0: four messages, at least 64 KiB
  bool text = false;          // printable bytes only, no zero byte
  int cpu_pid = 0;            // a process whose processor time is reported
  bool json = false;
  unsigned long long rate = 0; // pingpong, connect: messages a second in
                               // all, on a fixed schedule; 0: each as the
                               // last returns
  std::string histogram;       // a file for the whole latency distribution
  double interval = 0;         // seconds between reports; 0: none
  std::string hlog; // a file for the interval log; "-": standard output
  unsigned long long connect_rate = 0; // connections opened a second at
                                       // the start; 0: one after another
  int processes = 1; // copies of the tool run at once; 0: one a processor
  double align = 0;  // the measured time starts on a multiple of this
                     // many seconds of the wall clock; 0: after the warm-up
  bool arrival_times = true; // round trips end at each echo's arrival where
                             // the system says when; off: at the read
};

// The most processes --processes may ask for.
constexpr unsigned long long MAX_PROCESSES = 1024;

// How long a connect may take: --connect-timeout, or else --timeout.
inline double connect_timeout(const options &o) {
  return o.connect_timeout > 0 ? o.connect_timeout : o.timeout;
}

enum class parse_result { run, help, bad };

// A command's own options, read beside a run's by the same reader (the
// capacity search's --objective, say).
struct command_option {
  const char *name;
  // Reads value into settings; false, with why, for one it does not take.
  bool (*read)(const std::string &value, void *settings, std::string &why);
};
struct command_options {
  const command_option *own = nullptr; // taken before a run's of that name
  size_t own_count = 0;
  void *settings = nullptr; // what the command's own options are read into
  // The run's options the command sets itself or has no use for: refused,
  // the option named, with refusal.
  const char *const *refused = nullptr;
  size_t refused_count = 0;
  const char *refusal = "";
};

// Reads the arguments after the program's name (or the command's) into o,
// and a command's own options into its settings. On bad, error holds one
// line that names the option, the value and what it must be.
parse_result parse_options(int argc, const char *const *argv, options &o,
                           std::string &error,
                           const command_options &command = command_options{});

// The run's options and exit statuses, as --help shows them after the
// commands' lines (commands.h).
extern const char USAGE[];

#endif
