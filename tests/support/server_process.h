// The built server, started as a child process with its console in a file.
#ifndef TESTS_SERVER_PROCESS_H
#define TESTS_SERVER_PROCESS_H

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

using std::chrono::milliseconds;

// How the server's process is started, beyond the command.
struct server_launch {
  // Extra NAME=value settings in its environment.
  std::vector<std::string> settings;
  // Its limit of open descriptors, when above 0.
  int descriptor_limit = 0;
  // Started with descriptors 0, 1 and 2 closed (the console text and any
  // report on standard error are then lost).
  bool standard_closed = false;
  // A descriptor to be its standard output instead of the console file.
  int console = -1;
  // Signals it starts with ignored; SIGINT and SIGTERM otherwise start with
  // their default action, whatever the test runner has.
  std::vector<int> ignored_signals = {};
};

class server_process {
public:
  // Starts the command in ECHO_SERVER_COMMAND (words split on blanks) when
  // it is set, else the server built beside the tests. A sanitizer report
  // on its standard error fails the test.
  explicit server_process(const server_launch &launch = {});
  // Kills it, and waits until port 9001 is free again if it was free when
  // the server started, so that the next test can start its own: a port
  // still taken after a while fails this test, not the next.
  ~server_process();
  server_process(const server_process &) = delete;
  server_process &operator=(const server_process &) = delete;

  // Everything the server has printed so far, with LF line ends.
  std::string output() const;
  // Waits until the console holds text at least count times, or the server
  // has ended.
  bool wait_for(const std::string &text, int count = 1,
                milliseconds limit = milliseconds(10000)) const;
  // Waits for the banner and the wait-width line.
  bool wait_until_serving() const;
  // Waits until port 9001 takes connections, for a server whose console
  // cannot be read.
  bool wait_until_accepting() const;
  // The exit status, or -1 if the server has not ended within the limit;
  // 128 + the signal's number for a server ended by a signal.
  int wait_exit(milliseconds limit = milliseconds(10000));
  // The signal that ended the server, or 0 if none did (after wait_exit).
  int end_signal() const { return end_signal_; }
  void signal(int number) const;
  bool running() const;
  pid_t pid() const { return pid_; }
  const std::string &console_path() const { return console_path_; }

  // True when the server runs natively, so that its descriptors can be
  // counted in /proc.
  static bool native();
  // The descriptors the server has open, or -1 when they cannot be counted.
  int open_descriptors() const;
  // The processor time the server has used (user and system), in seconds,
  // or -1 when it cannot be read.
  double cpu_seconds() const;
  // Waits until the server has count descriptors open.
  bool wait_for_descriptors(int count,
                            milliseconds limit = milliseconds(10000)) const;

private:
  pid_t pid_ = -1;
  int end_signal_ = 0;
  bool port_was_free_ = false;
  std::string console_path_;
  std::string errors_path_;
};

int count_of(const std::string &text, const std::string &part);

#endif
