// echo_bench capacity's options in its runs: --processes, each step run by
// copies of the tool, each with its share of the rate and the connections,
// the step's figures and log the merge of theirs; --resolution, where the
// bisection stops.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_runs.h"
#include "child_process.h"

namespace {

// The hold server at 1 ms echoes a thousand blocks a second: 200 a second
// in two processes hold, and the step's merged log has both processes'
// runs, 100 a second and one connection each.
TEST(Capacity, EachStepRunsInTheProcessesAsked) {
  if (!bench_starts_copies()) {
    GTEST_SKIP() << NO_COPIES;
  }
  const scratch_file prefix;
  listener port;
  child_process server({FAULTY_SERVER_PATH, "hold", "1"}, port.fd());
  const std::vector<std::string> more = {
      "--objective", "p99<=500ms",    "--start",  "200",         "--most",
      "200",         "--connections", "2",        "--processes", "2",
      "--seconds",   "0.5",           "--warmup", "0.2",         "--hlog",
      prefix.path(), "--json"};
  std::vector<std::string> words = bench_words(port, more);
  words.insert(words.end() - (long)more.size() - 2, "capacity");
  const program_run run = run_copies(words, milliseconds(60000));
  const std::string log = std::string(prefix.path()) + "-01.hlog";
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  std::remove(log.c_str());
  std::remove((std::string(prefix.path()) + "-02.hlog").c_str());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\"processes\": 2, \"most_steps\""), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("{\"step\": 1, \"asked\": 200, \"connections\": 2, "
                         "\"processes\": 2, "),
            std::string::npos)
      << run.out;
  for (const char *process : {"#[echo_bench process 1: mode pingpong, "
                              "connections 1, size 64, rate 100",
                              "#[echo_bench process 2: mode pingpong, "
                              "connections 1, size 64, rate 100"}) {
    EXPECT_NE(text.find(process), std::string::npos) << process << "\n" << text;
  }
  std::istringstream lines(run.out);
  std::string answer;
  for (std::string line; std::getline(lines, line);) {
    answer = line;
  }
  EXPECT_EQ(answer.rfind("{\"answer\": \"most\", \"capacity\": 200,", 0), 0u)
      << run.out;
}

// The hold server at 5 ms (200 a second) from 150 a second: 300 breaks,
// and at 20 % the bracket is halved twice, to rates about 19 % apart (at
// 2 % it would be halved to 1 %). A machine that breaks one more step
// than the server does moves the bracket, not how far it is halved.
TEST(Capacity, TheBracketIsHalvedToTheResolutionAsked) {
  listener port;
  child_process server({FAULTY_SERVER_PATH, "hold", "5"}, port.fd());
  const std::vector<std::string> more = {
      "--objective", "p99<=100ms", "--start",  "150", "--resolution", "20",
      "--seconds",   "0.5",        "--warmup", "0.2", "--json"};
  std::vector<std::string> words = bench_words(port, more);
  words.insert(words.end() - (long)more.size() - 2, "capacity");
  const program_run run = run_captured(words, milliseconds(60000));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\"resolution\": 0.2, "), std::string::npos)
      << run.out;
  std::istringstream lines(run.out);
  std::string answer;
  for (std::string line; std::getline(lines, line);) {
    answer = line;
  }
  const double held = json_number(answer, "held");
  const double broke = json_number(answer, "broke_at");
  ASSERT_GT(held, 0) << run.out;
  EXPECT_GT(broke / held, 1.1) << run.out;
  EXPECT_LE(broke / held, 1.2) << run.out;
}

} // namespace
