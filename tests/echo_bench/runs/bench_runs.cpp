#include "bench_runs.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "child_process.h"

listener::listener(int family) {
  fd_ = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_storage address = {};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto *six = (sockaddr_in6 *)&address;
    six->sin6_family = AF_INET6;
    six->sin6_addr = in6addr_loopback;
    length = sizeof *six;
  } else {
    auto *four = (sockaddr_in *)&address;
    four->sin_family = AF_INET;
    four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *four;
  }
  if (bind(fd_, (sockaddr *)&address, length) == 0 && listen(fd_, 16) == 0 &&
      getsockname(fd_, (sockaddr *)&address, &length) == 0) {
    // The port is where both families keep it.
    port_ = ntohs(((sockaddr_in *)&address)->sin_port);
  }
}

listener::~listener() { close(fd_); }

bool listener::has_waiting_connection() const {
  const int accepted = accept(fd_, nullptr, nullptr);
  if (accepted >= 0) {
    close(accepted);
  }
  return accepted >= 0;
}

std::vector<std::string> bench_words(const listener &server,
                                     std::vector<std::string> more) {
  std::vector<std::string> words =
      command_words("ECHO_BENCH_COMMAND", ECHO_BENCH_PATH);
  words.push_back("--port");
  words.push_back(server.port());
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

bool bench_is_foreign() {
  const char *command = std::getenv("ECHO_BENCH_COMMAND");
  return command != nullptr && *command != '\0';
}

scratch_file::scratch_file() {
  const int fd = mkstemp(path_);
  if (fd >= 0) {
    close(fd);
  }
}

scratch_file::~scratch_file() { std::remove(path_); }

std::string scratch_file::text() const {
  std::ifstream file(path_);
  std::stringstream all;
  all << file.rdbuf();
  return all.str();
}

double json_number(const std::string &report, const std::string &name) {
  const std::string field = "\"" + name + "\": ";
  const size_t at = report.find(field);
  if (at == std::string::npos) {
    return -1;
  }
  if (report.compare(at + field.size(), 4, "null") == 0) {
    return -2;
  }
  return std::strtod(report.c_str() + at + field.size(), nullptr);
}

long json_errors(const std::string &report) {
  const std::string field = "\"errors\": ";
  const size_t at = report.find(field);
  return at == std::string::npos
             ? -1
             : std::strtol(report.c_str() + at + field.size(), nullptr, 10);
}

// utime and stime, the 14th and 15th fields of /proc/PID/stat, in clock
// ticks; the name before them is in parentheses and may hold spaces.
double process_cpu_seconds_of(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(file, stat);
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) {
    return -1;
  }
  std::istringstream fields(stat.substr(name_end + 2));
  std::string skipped;
  for (int i = 3; i < 14; i++) {
    fields >> skipped;
  }
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) {
    return -1;
  }
  return (double)(user + system) / (double)sysconf(_SC_CLK_TCK);
}

std::string at_address(const std::string &says, const listener &server) {
  // "connection N: ", its number and colon: not a verdict's own words
  // ("at its connection limit ...: ").
  const size_t at = says.find("connection ");
  const size_t digits = at == std::string::npos ? at : at + 11;
  const size_t colon = digits == std::string::npos
                           ? digits
                           : says.find_first_not_of("0123456789", digits);
  if (colon == std::string::npos || colon == digits ||
      says.compare(colon, 2, ": ") != 0) {
    return says;
  }
  return says.substr(0, colon) + " to 127.0.0.1:" + server.port() +
         says.substr(colon);
}

namespace {

// The words that run words and, once the file started is not empty and
// after seconds more, stop the process that `pid=...` names (of the tool,
// $tool) for held seconds.
std::vector<std::string> stopped_words(const std::string &started,
                                       const std::vector<std::string> &words,
                                       const std::string &pid,
                                       const std::string &after,
                                       const std::string &held) {
  std::vector<std::string> all = {
      "sh", "-c",
      "\"$@\" & tool=$!; i=0; "
      "until [ -s \"$0\" ] || [ $i -ge 1000 ]; do sleep 0.01; i=$((i+1)); "
      "done; sleep " +
          after + "; " + pid + "; kill -STOP $pid; sleep " + held +
          "; kill -CONT $pid; wait $tool",
      started};
  all.insert(all.end(), words.begin(), words.end());
  return all;
}

} // namespace

std::vector<std::string> stopped_once(const std::string &started,
                                      const std::vector<std::string> &words) {
  return stopped_words(started, words, "pid=$tool", "0", "0.3");
}

std::vector<std::string>
first_process_stopped(const std::string &started,
                      const std::vector<std::string> &words,
                      const std::string &after, const std::string &held) {
  return stopped_words(started, words,
                       "read -r pid rest < /proc/$tool/task/$tool/children",
                       after, held);
}

namespace {

// Wine's failure to start a copy and nothing else: every line of the
// tool's own says that (Wine's own lines, "0024:fixme:...", may be
// beside them), so that a failure the test should see is never run over.
bool only_wine_failed_to_start(const program_run &run) {
  if (!bench_is_foreign() || run.status != 2) {
    return false;
  }
  std::istringstream lines(run.err);
  int said = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("echo_bench", 0) != 0) {
      continue;
    }
    if (line.find(": cannot start it: ") == std::string::npos ||
        line.find("(Windows error 1359)") == std::string::npos) {
      return false;
    }
    said++;
  }
  return said > 0;
}

} // namespace

program_run run_copies(const std::vector<std::string> &words,
                       milliseconds limit) {
  program_run run = run_captured(words, limit);
  if (only_wine_failed_to_start(run)) {
    std::fprintf(stderr, "Wine did not start a copy, once more: %s",
                 run.err.c_str());
    run = run_captured(words, limit);
  }
  return run;
}

bool bench_starts_copies() {
  const std::vector<std::string> command =
      command_words("ECHO_BENCH_COMMAND", "");
  const std::string runner = "wine32_run.sh";
  if (command.size() < 2 || command[1].size() < runner.size() ||
      command[1].compare(command[1].size() - runner.size(), runner.size(),
                         runner) != 0) {
    return true;
  }
  return run_to_end({command[0], command[1], "--loader-runs"},
                    milliseconds(30000)) == 0;
}
