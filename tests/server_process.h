// The built server, started as a child process with its console in a file.
#ifndef TESTS_SERVER_PROCESS_H
#define TESTS_SERVER_PROCESS_H

#include <chrono>
#include <string>
#include <sys/types.h>

using std::chrono::milliseconds;

class server_process {
public:
  // Starts the command in ECHO_SERVER_COMMAND (words split on blanks) when
  // it is set, else the server built beside the tests.
  server_process();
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
  // The exit status, or -1 if the server has not ended within the limit.
  int wait_exit(milliseconds limit = milliseconds(10000));
  void signal(int number) const;
  bool running() const;

private:
  pid_t pid_ = -1;
  mutable bool served_ = false;
  std::string console_path_;
};

int count_of(const std::string &text, const std::string &part);

#endif
