// echo_bench against servers that get the echo wrong: its exit status is
// its verdict, so every fault must turn it to 1, with a line that says what
// went wrong, and a correct server must leave it at 0.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "child_process.h"

namespace {

// A socket listening on a free port of 127.0.0.1; connections queue on it
// from the start, so that no client can come too early for the server it
// is handed to.
class listener {
public:
  listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, (sockaddr *)&address, length) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, (sockaddr *)&address, &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~listener() { close(fd_); }
  listener(const listener &) = delete;
  listener &operator=(const listener &) = delete;
  int fd() const { return fd_; }
  std::string port() const { return std::to_string(port_); }
  bool has_waiting_connection() const {
    const int accepted = accept(fd_, nullptr, nullptr);
    if (accepted >= 0) {
      close(accepted);
    }
    return accepted >= 0;
  }

private:
  int fd_ = -1;
  int port_ = 0;
};

std::vector<std::string> bench_words(const listener &server,
                                     std::vector<std::string> more) {
  // The one built here, or another build run under Wine, say.
  std::vector<std::string> words =
      command_words("ECHO_BENCH_COMMAND", ECHO_BENCH_PATH);
  words.push_back("--port");
  words.push_back(server.port());
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

// The "errors" count of a --json report, or -1 when there is none.
long json_errors(const std::string &report) {
  const std::string field = "\"errors\": ";
  const size_t at = report.find(field);
  return at == std::string::npos
             ? -1
             : std::strtol(report.c_str() + at + field.size(), nullptr, 10);
}

struct fault_case {
  const char *fault;
  const char *mode;
  // Parts of the error line, any one of which is right.
  std::vector<const char *> says;
};

const char CHANGED[] =
    "a byte came back changed, out of order or on the wrong connection";
const char EXTRA[] = "more bytes came back than were sent";
const char STALLED[] = "connection 1: no byte came back for 0.5 s";

void PrintTo(const fault_case &c, std::ostream *out) {
  *out << c.fault << " in " << c.mode;
}

class FaultyServer : public testing::TestWithParam<fault_case> {};

TEST_P(FaultyServer, FailsTheRunAndSaysWhatWentWrong) {
  const fault_case &c = GetParam();
  listener server;
  ASSERT_FALSE(server.port() == "0");
  child_process faulty({FAULTY_SERVER_PATH, c.fault}, server.fd());
  const program_run run = run_captured(
      bench_words(server, {"--mode", c.mode, "--connections", "2", "--size",
                           "1000", "--seconds", "1", "--warmup", "0",
                           "--timeout", "0.5", "--json"}),
      milliseconds(20000));
  if (c.says.empty()) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json_errors(run.out), 0) << run.out;
    EXPECT_NE(run.out.find("\"failure\": null"), std::string::npos);
    EXPECT_EQ(run.err, "");
    return;
  }
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_GE(json_errors(run.out), 1) << run.out;
  bool said = false;
  for (const char *part : c.says) {
    said = said || run.err.find(part) != std::string::npos;
  }
  EXPECT_TRUE(said) << "it said: " << run.err;
}

std::vector<fault_case> every_fault() {
  const std::vector<fault_case> faults = {
      {"none", "", {}},
      {"flip", "", {CHANGED}},
      {"swap", "", {CHANGED}},
      {"misroute", "", {CHANGED, EXTRA}},
      {"drop", "", {CHANGED}},
      {"add", "", {CHANGED, EXTRA}},
      {"close", "", {"the server closed a connection", "the server reset"}},
      {"stall", "", {STALLED}},
  };
  std::vector<fault_case> cases;
  for (const char *mode : {"pingpong", "stream"}) {
    for (fault_case c : faults) {
      c.mode = mode;
      cases.push_back(c);
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EachFaultInEachMode, FaultyServer,
                         testing::ValuesIn(every_fault()),
                         [](const testing::TestParamInfo<fault_case> &info) {
                           return std::string(info.param.fault) + "_" +
                                  info.param.mode;
                         });

TEST(EchoBench, ARunWithNothingEchoedFails) {
  const struct {
    const char *mode, *says;
  } cases[] = {
      {"pingpong", "no message completed in the measured time"},
      {"stream", "no byte came back in the measured time"},
  };
  for (const auto &c : cases) {
    for (const bool json : {false, true}) {
      listener server;
      child_process silent({FAULTY_SERVER_PATH, "silent"}, server.fd());
      std::vector<std::string> words = bench_words(
          server, {"--mode", c.mode, "--seconds", "0.5", "--warmup", "0"});
      if (json) {
        words.push_back("--json");
      }
      const program_run run = run_captured(words, milliseconds(20000));
      EXPECT_EQ(run.status, 1) << c.mode;
      EXPECT_NE(run.err.find(std::string("echo_bench: ") + c.says),
                std::string::npos)
          << run.err;
      if (json) {
        EXPECT_EQ(json_errors(run.out), 1) << run.out;
        EXPECT_NE(run.out.find(std::string("\"failure\": \"") + c.says),
                  std::string::npos)
            << run.out;
      }
    }
  }
}

// A value out of its range ends the tool before any load, naming the
// option, the value and the range.
TEST(EchoBench, ABadOptionEndsWithStatus2) {
  listener server;
  const program_run run =
      run_captured(bench_words(server, {"--size", "-5", "--seconds", "0.1"}),
                   milliseconds(20000));
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("echo_bench: --size: '-5' is not a whole number from "
                         "1 to 16777216"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(server.has_waiting_connection());
}

TEST(EchoBench, AProcessWhoseTimeCannotBeReadIsRefusedBeforeConnecting) {
  // A process number that was in use a moment ago and is free now.
  const pid_t gone = fork();
  if (gone == 0) {
    _exit(0);
  }
  waitpid(gone, nullptr, 0);
  listener server;
  const program_run run =
      run_captured(bench_words(server, {"--cpu-pid", std::to_string(gone)}),
                   milliseconds(20000));
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--cpu-pid"), std::string::npos) << run.err;
  EXPECT_FALSE(server.has_waiting_connection());
}

// A terminal shows a status line once a second, cleared at the end; a file
// or a pipe gets only the report.
TEST(EchoBench, ShowsProgressOnATerminalOnly) {
  listener server;
  child_process echo({FAULTY_SERVER_PATH, "none"}, server.fd());
  const std::vector<std::string> words =
      bench_words(server, {"--seconds", "2", "--warmup", "0", "--json"});
  std::string command;
  for (const std::string &word : words) {
    command += word + " ";
  }
  const program_run terminal = run_captured(
      {"script", "-qec", command, "/dev/null"}, milliseconds(20000));
  EXPECT_EQ(terminal.status, 0) << terminal.out << terminal.err;
  // "\r1 of 2 s: N messages/s, N MB/s, errors 0", then erased.
  const size_t line = terminal.out.find("\r1 of 2 s: ");
  ASSERT_NE(line, std::string::npos) << terminal.out;
  const std::string status = terminal.out.substr(line, 80);
  EXPECT_NE(status.find(" messages/s, "), std::string::npos) << status;
  EXPECT_NE(status.find(" MB/s, errors 0\033[K"), std::string::npos) << status;
  EXPECT_NE(terminal.out.find("\r\033[K{\"mode\""), std::string::npos)
      << "the line is cleared before the report";

  const program_run plain = run_captured(words, milliseconds(20000));
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out.find('\n'), plain.out.size() - 1) << plain.out;
}

} // namespace
