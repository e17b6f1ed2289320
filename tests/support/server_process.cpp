#include "server_process.h"

#include "child_process.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> server_command() {
  return command_words("ECHO_SERVER_COMMAND", ECHO_SERVER_PATH);
}

} // namespace

int count_of(const std::string &text, const std::string &part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size())) {
    count++;
  }
  return count;
}

namespace {

int temporary_file(std::string &path, const char *name) {
  std::string pattern = std::string("/tmp/echo_server_") + name + "_XXXXXX";
  const int fd = mkstemp(&pattern[0]);
  if (fd >= 0) {
    path = pattern;
  }
  return fd;
}

std::string file_text(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream read;
  read << file.rdbuf();
  return read.str();
}

} // namespace

server_process::server_process(const server_launch &launch) {
  const int console = temporary_file(console_path_, "console");
  const int errors = temporary_file(errors_path_, "errors");
  if (console < 0 || errors < 0) {
    return;
  }
  const std::vector<std::string> words = server_command();
  port_was_free_ = port_free(9001);
  const pid_t test = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Its own process group, so that every process the command starts
    // ends with it; and it ends with the tests, should they be killed (at
    // a time limit) before they can end it.
    setpgid(0, 0);
    end_with_parent(test);
    dup2(launch.console >= 0 ? launch.console : console, STDOUT_FILENO);
    // Nothing of the test's own: a helper the command leaves behind (Wine's
    // server) must not keep the test runner's output pipe open.
    const int nothing = open("/dev/null", O_RDONLY);
    dup2(nothing, STDIN_FILENO);
    dup2(errors, STDERR_FILENO);
    for (const std::string &setting : launch.settings) {
      putenv(const_cast<char *>(setting.c_str()));
    }
    close_range(3, ~0u, 0); // the server starts with no socket of the tests
    if (launch.standard_closed) {
      close(STDIN_FILENO);
      close(STDOUT_FILENO);
      close(STDERR_FILENO);
    }
    for (const int stop_signal : {SIGINT, SIGTERM}) {
      std::signal(stop_signal, SIG_DFL);
    }
    for (const int ignored : launch.ignored_signals) {
      std::signal(ignored, SIG_IGN);
    }
    if (launch.descriptor_limit > 0) {
      const rlimit limit = {(rlim_t)launch.descriptor_limit,
                            (rlim_t)launch.descriptor_limit};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    exec_words(words);
  }
  close(console);
  close(errors);
}

server_process::~server_process() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Under Wine the listening socket is held by Wine's own server, which
  // closes it once it has seen the program end: a moment, or seconds on a
  // busy machine.
  const milliseconds limit(30000);
  if (port_was_free_ && !poll_until([] { return port_free(9001); }, limit)) {
    ADD_FAILURE() << "port 9001 is still taken " << limit.count() / 1000
                  << " s after the server was killed: the next test's "
                     "server could not listen on it";
  }
  const std::string errors = file_text(errors_path_);
  for (const char *report : {"Sanitizer", "runtime error:"}) {
    if (errors.find(report) != std::string::npos) {
      ADD_FAILURE() << "the server reported:\n" << errors;
      break;
    }
  }
  unlink(console_path_.c_str());
  unlink(errors_path_.c_str());
}

bool server_process::native() {
  const char *command = std::getenv("ECHO_SERVER_COMMAND");
  return command == nullptr || *command == '\0';
}

int server_process::open_descriptors() const {
  if (!native() || pid_ <= 0) {
    return -1;
  }
  DIR *listing = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
  if (listing == nullptr) {
    return -1;
  }
  int count = 0;
  while (const dirent *entry = readdir(listing)) {
    count += entry->d_name[0] != '.';
  }
  closedir(listing);
  return count;
}

bool server_process::wait_for_descriptors(int count, milliseconds limit) const {
  return poll_until([&] { return open_descriptors() == count; }, limit);
}

std::string server_process::output() const {
  const std::string text = file_text(console_path_);
  // A Windows console program writes each line end as CR LF. Undo exactly
  // that, so that the same expectations hold on both platforms.
  const size_t first_end = text.find('\n');
  if (first_end == std::string::npos || first_end == 0 ||
      text[first_end - 1] != '\r') {
    return text;
  }
  std::string lines;
  for (size_t i = 0; i < text.size(); i++) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      lines += text[i];
    }
  }
  return lines;
}

bool server_process::wait_for(const std::string &text, int count,
                              milliseconds limit) const {
  bool found = false;
  poll_until(
      [&] {
        const bool was_running = running();
        found = count_of(output(), text) >= count;
        return found || !was_running;
      },
      limit);
  return found;
}

bool server_process::running() const {
  siginfo_t state = {};
  return pid_ > 0 &&
         waitid(P_PID, (id_t)pid_, &state, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         state.si_pid == 0;
}

bool server_process::wait_until_serving() const {
  // A first start under an emulator can take several seconds.
  return wait_for("MASCARA SELECT: 1000\n", 1, milliseconds(60000));
}

bool server_process::wait_until_accepting() const {
  return poll_until([] { return can_connect(9001); }, milliseconds(60000));
}

double server_process::cpu_seconds() const {
  std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat;
  if (!native() || pid_ <= 0 || !std::getline(file, stat)) {
    return -1;
  }
  // The fields after the command's name, which ends with the last ')':
  // state is the first, user and system time the 12th and 13th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; i++) {
    if (i >= 12) {
      ticks += std::stol(field);
    }
  }
  return (double)ticks / (double)sysconf(_SC_CLK_TCK);
}

int server_process::wait_exit(milliseconds limit) {
  int status = 0;
  const bool ended = poll_until(
      [&] { return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_; },
      limit);
  if (!ended) {
    return -1;
  }
  pid_ = -1;
  end_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// To its process group: a runner that stays while the server runs (the
// 32-bit Windows one) must not be the only one stopped or continued.
void server_process::signal(int number) const {
  if (pid_ > 0) {
    kill(-pid_, number);
  }
}
