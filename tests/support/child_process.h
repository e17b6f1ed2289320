// Programs started by the tests: each one ends with its test, whatever
// happens to the test.
#ifndef TESTS_CHILD_PROCESS_H
#define TESTS_CHILD_PROCESS_H

#include <chrono>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

using std::chrono::milliseconds;

// Asks ready() every few milliseconds until it says yes (true) or the limit
// has passed (false).
template <typename Ready> bool poll_until(Ready ready, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// The words of the command in the environment variable, when it is set and
// not empty (a program run under Wine or qemu, say), else of otherwise.
std::vector<std::string> command_words(const char *variable,
                                       const char *otherwise);

// In a child just forked by parent: it is killed should the parent die
// first (the tests killed at a time limit), so that no program outlives
// them; a parent already gone ends it at once.
void end_with_parent(pid_t parent);

// In a child process: becomes the program the words name.
[[noreturn]] void exec_words(const std::vector<std::string> &words);

// What a program printed and how it ended.
struct program_run {
  int status = -1; // the exit status, or -1 when it was killed at the limit
  std::string out, err;
  double cpu_seconds = 0; // its own processor time, user and system
};

// Runs a program to its end, with no input; its exit status, or -1 if it
// had to be killed at the time limit (a bound on a hang: four times as long
// when the tests run another build, under Wine or qemu). Killed with the
// test, should the test end first.
int run_to_end(const std::vector<std::string> &words, milliseconds limit);
// The same, keeping what it writes to standard output and error.
program_run run_captured(const std::vector<std::string> &words,
                         milliseconds limit);

// A program that runs beside the test and is killed with it; inherited, if
// given, is handed to it as descriptor 3.
class child_process {
public:
  explicit child_process(const std::vector<std::string> &words,
                         int inherited = -1);
  ~child_process();
  child_process(const child_process &) = delete;
  child_process &operator=(const child_process &) = delete;
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
};

#endif
