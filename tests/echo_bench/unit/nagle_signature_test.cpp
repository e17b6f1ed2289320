// The delayed acknowledgement's signature: an echo whose first bytes came
// at once and whose rest waited the client's delayed acknowledgement (40
// ms on Linux, 200 ms on Windows), in most of a run's messages.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "verify/nagle_signature.h"

namespace {

TEST(NagleSignature, AnEchoHeldForTheDelayedAcknowledgement) {
  const struct {
    double first_ms, last_ms;
    bool waited;
  } cases[] = {
      {0.05, 40.1, true},  // Linux's 40 ms
      {0.05, 44, true},    // and a busy machine's
      {1, 58, true},       //
      {0.1, 200.5, true},  // Windows' 200 ms
      {0.05, 30, false},   // no delayed acknowledgement's time
      {0.05, 80, false},   //
      {0.05, 0.3, false},  // a fast echo in pieces
      {40, 40.2, false},   // held whole: a server that takes 40 ms
      {45, 85, false},     // the wait the smaller part of the round trip
      {200, 200.1, false}, // held whole, 200 ms
  };
  for (const auto &c : cases) {
    EXPECT_EQ(waited_for_delayed_ack(c.first_ms * 1e3, c.last_ms * 1e3),
              c.waited)
        << c.first_ms << " ms to " << c.last_ms << " ms";
  }
}

TEST(NagleSignature, MostOfEnoughMessages) {
  const struct {
    unsigned long long waited, messages;
    bool seen;
  } cases[] = {
      {20, 22, true}, {12, 22, true}, {11, 22, false},
      {0, 0, false},  {4, 4, false},  {5, 5, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(most_waited(c.waited, c.messages), c.seen)
        << c.waited << " of " << c.messages;
  }
  // Counted from the echo's first bytes and the message's end, per
  // connection.
  nagle_signature run(2);
  const auto start = clock_type::now();
  for (int i = 0; i < 10; i++) {
    run.echo_began(0, start + std::chrono::microseconds(100));
    run.message_done(0, start, start + std::chrono::milliseconds(41));
  }
  EXPECT_TRUE(run.seen());
  for (int i = 0; i < 11; i++) {
    run.echo_began(1, start + std::chrono::milliseconds(41));
    run.message_done(1, start, start + std::chrono::milliseconds(41));
  }
  EXPECT_FALSE(run.seen()) << "10 of 21";
}

// A file of the source tree, its lines joined by blanks, as a manual page's
// filled text reads.
std::string joined(const std::string &path) {
  std::ifstream in(std::string(SOURCE_DIR) + "/" + path);
  EXPECT_TRUE(in) << path;
  std::string text, line;
  while (std::getline(in, line)) {
    text += line + " ";
  }
  return text;
}

std::string ms(double us) { return std::to_string((int)(us / 1e3)); }

// The window the manual pages and the README state is the one the run
// judges by.
TEST(NagleSignature, TheDocumentsStateTheWindowItJudgesBy) {
  const std::string linux_ms = ms(DELAYED_ACK_US[0]),
                    windows_ms = ms(DELAYED_ACK_US[1]),
                    early = ms(DELAYED_ACK_EARLY_US),
                    late = ms(DELAYED_ACK_LATE_US);
  const struct {
    const char *path;
    std::string phrase;
  } documents[] = {
      {"packaging/echo_bench.1.in", "(" + linux_ms + " ms on Linux, " +
                                        windows_ms + " ms on Windows, \\-" +
                                        early + " to +" + late + " ms)"},
      {"packaging/es/echo_bench.1.in",
       "(" + linux_ms + " ms en Linux, " + windows_ms +
           " ms en Windows, de \\-" + early + " a +" + late + " ms)"},
      {"echo_bench/README.md", "(" + linux_ms + " ms − " + early + " to + " +
                                   late + " ms, or " + windows_ms + " ms − " +
                                   early + " to + " + late + " ms)"},
  };
  for (const auto &d : documents) {
    EXPECT_NE(joined(d.path).find(d.phrase), std::string::npos)
        << d.path << " does not say " << d.phrase;
  }
}

} // namespace
