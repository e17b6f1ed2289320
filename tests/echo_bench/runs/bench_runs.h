// What the tests of echo_bench share: a port for a fixture server, the
// command that runs echo_bench against it, scratch files and the figures
// of a --json report.
#ifndef TESTS_BENCH_RUNS_H
#define TESTS_BENCH_RUNS_H

#include <string>
#include <sys/socket.h>
#include <vector>

#include "child_process.h"

// A socket listening on a free port of 127.0.0.1 (or of ::1, for
// AF_INET6); connections queue on it from the start, so that no client can
// come too early for the server it is handed to.
class listener {
public:
  explicit listener(int family = AF_INET);
  ~listener();
  listener(const listener &) = delete;
  listener &operator=(const listener &) = delete;
  int fd() const { return fd_; }
  std::string port() const { return std::to_string(port_); }
  // Takes (and closes) a connection that was waiting, if there was one.
  bool has_waiting_connection() const;

private:
  int fd_ = -1;
  int port_ = 0;
};

// echo_bench with --port of server and the words given: the one built
// here, or another build (ECHO_BENCH_COMMAND: one run under Wine, say).
std::vector<std::string> bench_words(const listener &server,
                                     std::vector<std::string> more);
// says with its "connection N: " naming the connection's address, as
// echo_bench does: "connection N to 127.0.0.1:PORT: ".
std::string at_address(const std::string &says, const listener &server);
// True when ECHO_BENCH_COMMAND names another build: one under Wine.
bool bench_is_foreign();
// Whether the build under test can start copies of itself (--processes):
// not the 32-bit Windows build where this kernel runs no 32-bit x86
// program, so that Wine cannot start a second one as qemu started the
// first (its runner tells).
bool bench_starts_copies();
// run_captured for a run of --processes, once more (said on standard
// error) where Wine failed to start a copy with its internal error
// (Windows error 1359): seen once in some hundred runs, never twice
// running. Only where that is all the run said: any other failure beside
// it is the test's to see.
program_run run_copies(const std::vector<std::string> &words,
                       milliseconds limit);
// Why a run of copies is skipped where they cannot start.
inline constexpr char NO_COPIES[] =
    "this kernel runs no 32-bit x86 program: qemu runs the first, and Wine "
    "cannot start its copies";
// The words that run words and stop it for 300 ms once the file started is
// not empty (a fixture server's log of its first byte): a tool held up at a
// known time (the native build only: a signal does not reach one under
// Wine).
std::vector<std::string> stopped_once(const std::string &started,
                                      const std::vector<std::string> &words);
// The same for the first process the tool starts (of --processes), stopped
// for held seconds from after seconds once the file is not empty.
std::vector<std::string>
first_process_stopped(const std::string &started,
                      const std::vector<std::string> &words,
                      const std::string &after, const std::string &held);

// A file of the test's own, gone with it.
class scratch_file {
public:
  scratch_file();
  ~scratch_file();
  scratch_file(const scratch_file &) = delete;
  scratch_file &operator=(const scratch_file &) = delete;
  const char *path() const { return path_; }
  std::string text() const;

private:
  char path_[32] = "/tmp/echo_bench_test_XXXXXX";
};

// A number field of a --json report; -1 when there is none, -2 when it
// is null.
double json_number(const std::string &report, const std::string &name);
// The "errors" count of a --json report, or -1 when there is none.
long json_errors(const std::string &report);

// The processor time a process has used so far, in seconds, from /proc;
// -1 when it cannot be read.
double process_cpu_seconds_of(int pid);

#endif
