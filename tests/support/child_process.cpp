#include "child_process.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

std::vector<std::string> command_words(const char *variable,
                                       const char *otherwise) {
  const char *command = std::getenv(variable);
  std::istringstream text(command != nullptr && *command != '\0' ? command
                                                                 : otherwise);
  std::vector<std::string> words;
  for (std::string word; text >> word;) {
    words.push_back(word);
  }
  return words;
}

void exec_words(const std::vector<std::string> &words) {
  std::vector<char *> argv;
  for (const std::string &word : words) {
    argv.push_back(const_cast<char *>(word.c_str()));
  }
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

void end_with_parent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) {
    _exit(127);
  }
}

namespace {

bool is_set(const char *variable) {
  const char *value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// A limit on a program's run bounds a hang, never a time a test measures.
// Another build, run under Wine or qemu (ECHO_BENCH_COMMAND or
// ECHO_SERVER_COMMAND), takes seconds only to start (emulated, up to 7),
// and a busy machine several times that: it is given four times as long.
milliseconds hang_limit(milliseconds limit) {
  return is_set("ECHO_BENCH_COMMAND") || is_set("ECHO_SERVER_COMMAND")
             ? 4 * limit
             : limit;
}

// Waits for the child to end, killing it at the limit; the processor time
// it used, if asked for.
int wait_or_kill(pid_t pid, milliseconds limit, double *cpu_seconds = nullptr) {
  int status = 0;
  rusage used = {};
  if (!poll_until([&] { return wait4(pid, &status, WNOHANG, &used) == pid; },
                  hang_limit(limit))) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  if (cpu_seconds != nullptr) {
    const auto seconds = [](const timeval &t) {
      return (double)t.tv_sec + (double)t.tv_usec / 1e6;
    };
    *cpu_seconds = seconds(used.ru_utime) + seconds(used.ru_stime);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Everything a temporary file holds; closing it removes it.
std::string read_and_close(FILE *file) {
  std::ostringstream text;
  rewind(file);
  for (int c = fgetc(file); c != EOF; c = fgetc(file)) {
    text << (char)c;
  }
  fclose(file);
  return text.str();
}

} // namespace

int run_to_end(const std::vector<std::string> &words, milliseconds limit) {
  const pid_t test = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    end_with_parent(test);
    exec_words(words);
  }
  return wait_or_kill(pid, limit);
}

namespace {

// The 32-bit Wine harness's report that Wine's server killed a program
// after it had ended (its status is still the program's), and the "Killed"
// its shell prints before it: the harness's words, not the program's.
std::string without_late_kill_report(const std::string &err) {
  const std::string report = "wine32_run.sh: Wine's server killed the program";
  const size_t at = err.find(report);
  if (at == std::string::npos || (at != 0 && err[at - 1] != '\n')) {
    return err;
  }
  size_t from = at;
  const std::string killed = "Killed\n";
  if (from >= killed.size() &&
      err.compare(from - killed.size(), killed.size(), killed) == 0 &&
      (from == killed.size() || err[from - killed.size() - 1] == '\n')) {
    from -= killed.size();
  }
  const size_t end = err.find('\n', at);
  return err.substr(0, from) +
         (end == std::string::npos ? "" : err.substr(end + 1));
}

} // namespace

program_run run_captured(const std::vector<std::string> &words,
                         milliseconds limit) {
  // Files rather than pipes: a program that writes much cannot block on a
  // reader that is only waiting for it to end.
  FILE *out = tmpfile(), *err = tmpfile();
  program_run run;
  if (out == nullptr || err == nullptr) {
    return run;
  }
  const pid_t test = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    end_with_parent(test);
    const int nothing = open("/dev/null", O_RDONLY);
    dup2(nothing, STDIN_FILENO);
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    exec_words(words);
  }
  run.status = wait_or_kill(pid, limit, &run.cpu_seconds);
  run.out = read_and_close(out);
  run.err = without_late_kill_report(read_and_close(err));
  return run;
}

child_process::child_process(const std::vector<std::string> &words,
                             int inherited) {
  const pid_t test = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    end_with_parent(test);
    if (inherited >= 0) {
      dup2(inherited, 3);
    }
    close_range(4, ~0u, 0);
    exec_words(words);
  }
}

child_process::~child_process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}
