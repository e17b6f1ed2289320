// echo_bench's connects on the host's loopback, where the Windows builds
// under Wine run them too: an IPv6 server reached and named, and a
// connect with no answer ended at the connect time-out, not by the
// system's retries (minutes). The network's own faults, each in a network
// namespace of its own, are bench_network_test.sh's.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bench_runs.h"
#include "child_process.h"

namespace {

double seconds_of(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A run of echo_bench and how long it took, in seconds.
struct timed_run {
  program_run run;
  double seconds;
};

timed_run run_timed(const std::vector<std::string> &words) {
  const auto start = std::chrono::steady_clock::now();
  timed_run t;
  t.run = run_captured(words, milliseconds(60000));
  t.seconds = seconds_of(std::chrono::steady_clock::now() - start);
  return t;
}

} // namespace

TEST(BenchConnect, AnIPv6ServerIsServedAndNamed) {
  listener server(AF_INET6);
  ASSERT_NE(server.port(), "0") << "no IPv6 loopback here";
  child_process echo({FAULTY_SERVER_PATH, "none"}, server.fd());
  for (const char *host : {"::1", "0:0::1"}) {
    const program_run run = run_captured(
        bench_words(server, {"--host", host, "--connections", "3", "--seconds",
                             "0.5", "--warmup", "0", "--json"}),
        milliseconds(30000));
    EXPECT_EQ(run.status, 0) << host << ": " << run.err;
    EXPECT_EQ(json_errors(run.out), 0) << run.out;
    EXPECT_GT(json_number(run.out, "messages_per_s"), 0) << run.out;
    EXPECT_EQ(json_number(run.out, "addresses_used"), 1) << run.out;
    EXPECT_NE(run.out.find("\"addresses\": [{\"address\": \"[::1]:" +
                           server.port() + "\", \"connections\": 3, "),
              std::string::npos)
        << run.out;
  }
}

// A queue of none, holding the test's own connection and never served:
// the system drops every attempt after it unanswered. The bound on the
// wait is the time-out and what runs that are refused at once took here
// and now, beside it (under Wine, mostly Wine's start).
TEST(BenchConnect, AConnectWithNoAnswerEndsAtTheConnectTimeOut) {
  std::string closed_port;
  {
    const listener gone;
    closed_port = gone.port();
  }
  listener server;
  ASSERT_EQ(listen(server.fd(), 0), 0);
  const int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons((unsigned short)std::stoi(server.port()));
  ASSERT_EQ(connect(held, (const sockaddr *)&to, sizeof to), 0);

  // Refused at once: what a run that waits for nothing takes here and now.
  const auto control = [&]() {
    const timed_run t = run_timed(bench_words(server, {"--port", closed_port}));
    EXPECT_EQ(t.run.status, 2) << t.run.err;
    EXPECT_NE(t.run.err.find("to 127.0.0.1:" + closed_port +
                             ": cannot connect: refused after "),
              std::string::npos)
        << t.run.err;
    return t.seconds;
  };

  const struct {
    std::vector<std::string> words;
    double timeout;
  } cases[] = {
      {{"--timeout", "1"}, 1},
      {{"--timeout", "30", "--connect-timeout", "1.5"}, 1.5},
      {{"--mode", "connect", "--timeout", "1"}, 1},
  };
  for (const auto &c : cases) {
    const double before = control();
    const timed_run t = run_timed(bench_words(server, c.words));
    // A busy machine slows every run alike: the larger of the controls
    // on either side, twice over. Wine's start varies by seconds from one
    // run to the next (emulated, for the 32-bit build: 4 to 7 s), so
    // there five times over: still far short of the system's own retries,
    // over two minutes, which are what a connect without its own deadline
    // waits for.
    const double over = bench_is_foreign() ? 5 : 2;
    const double spare = over * std::max(before, control()) + over / 2;
    char says[160];
    (void)std::snprintf(says, sizeof says,
                        "echo_bench: connection 1 to 127.0.0.1:%s: cannot "
                        "connect: no answer within %g s (the SYN was not "
                        "answered",
                        server.port().c_str(), c.timeout);
    EXPECT_EQ(t.run.status, 2) << t.run.err;
    EXPECT_NE(t.run.err.find(says), std::string::npos) << t.run.err;
    EXPECT_EQ(t.run.out, "");
    EXPECT_GE(t.seconds, c.timeout);
    EXPECT_LE(t.seconds, c.timeout + spare) << "spare " << spare << " s";
  }
  close(held);
}
