#include "server_process.h"

#include "loopback.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> server_command() {
  const char *command = std::getenv("ECHO_SERVER_COMMAND");
  std::vector<std::string> words;
  std::istringstream text(
      command != nullptr && *command != '\0' ? command : ECHO_SERVER_PATH);
  for (std::string word; text >> word;) {
    words.push_back(word);
  }
  return words;
}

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

} // namespace

int count_of(const std::string &text, const std::string &part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + part.size())) {
    count++;
  }
  return count;
}

server_process::server_process() {
  char path[] = "/tmp/echo_server_console_XXXXXX";
  const int console = mkstemp(path);
  if (console < 0) {
    return;
  }
  console_path_ = path;
  const std::vector<std::string> words = server_command();
  pid_ = fork();
  if (pid_ == 0) {
    // Its own process group, so that every process the command starts
    // ends with it.
    setpgid(0, 0);
    dup2(console, STDOUT_FILENO);
    // Nothing of the test's own: a helper the command leaves behind (Wine's
    // server) must not keep the test runner's output pipe open.
    const int nothing = open("/dev/null", O_RDWR);
    dup2(nothing, STDIN_FILENO);
    dup2(nothing, STDERR_FILENO);
    close_range(3, ~0u, 0); // the server starts with no socket of the tests
    std::vector<char *> argv;
    for (const std::string &word : words) {
      argv.push_back(const_cast<char *>(word.c_str()));
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(console);
}

server_process::~server_process() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Under Wine the listening socket outlives the process for a moment; the
  // next test must find the port free.
  if (served_) {
    poll_until([] { return !can_connect(9001); }, milliseconds(10000));
  }
  if (!console_path_.empty()) {
    unlink(console_path_.c_str());
  }
}

std::string server_process::output() const {
  std::ifstream file(console_path_, std::ios::binary);
  std::ostringstream read;
  read << file.rdbuf();
  const std::string text = read.str();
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
  served_ = wait_for("MASCARA SELECT: 1000\n", 1, milliseconds(60000));
  return served_;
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
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void server_process::signal(int number) const {
  if (pid_ > 0) {
    kill(pid_, number);
  }
}
