// echo_bench capacity: the search against servers of known behaviour (its
// rules without a server: ../unit/capacity_rules_test.cpp): the hold
// server (capacity 1000 / MS a second), the knee server (its latency steps
// up past a known rate), a fast server with the tool held to a small share
// of a processor, and one that changes a byte once the rate is high.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "bench_runs.h"
#include "capacity/capacity_search.h"
#include "child_process.h"

namespace {

// echo_bench capacity with the words given, against the server that port
// is handed to.
std::vector<std::string> capacity_words(const listener &port,
                                        const std::vector<std::string> &more) {
  std::vector<std::string> words = bench_words(port, more);
  words.insert(words.end() - (long)more.size() - 2, "capacity");
  return words;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

// The JSON object of the answer: the last line.
std::string answer_of(const std::string &out) {
  const std::vector<std::string> lines = lines_of(out);
  return lines.empty() ? "" : lines.back();
}

// Late by this at p99, a thread that sleeps was held off by the machine.
constexpr double busy_p99_us = 2000;

// How late this machine wakes a thread that sleeps 5 ms at a time, over a
// search: what the fixtures, which hold their echoes by sleeping and read
// the rate by the clock, meet too. Unloaded, about 0.1 ms.
class wake_ups {
public:
  wake_ups() : watching_([this] { watch(); }) {}
  ~wake_ups() { stop(); }
  wake_ups(const wake_ups &) = delete;
  wake_ups &operator=(const wake_ups &) = delete;
  // Stops watching; then what was seen, and whether it held the fixtures
  // off their known figures: late by 5 % of the hold server's 5 ms on the
  // mean, or by a fifth of the tightest bound the tests ask (10 ms) at p99.
  void stop() {
    if (watching_.joinable()) {
      done_ = true;
      watching_.join();
      std::sort(late_us_.begin(), late_us_.end());
    }
  }
  bool busy() const { return mean_us() > 250 || p99_us() > busy_p99_us; }
  std::string said() const {
    char text[96];
    (void)std::snprintf(text, sizeof text,
                        "5 ms sleeps woke late by %.0f us on the mean, %.0f "
                        "us at p99",
                        mean_us(), p99_us());
    return text;
  }

private:
  void watch() {
    // Bounded: a search is given 100 s at most.
    while (!done_ && late_us_.size() < 40000) {
      const auto before = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      late_us_.push_back(std::chrono::duration<double, std::micro>(
                             std::chrono::steady_clock::now() - before)
                             .count() -
                         5000);
    }
  }
  double mean_us() const {
    double sum = 0;
    for (const double late : late_us_) {
      sum += late;
    }
    return late_us_.empty() ? 0 : sum / (double)late_us_.size();
  }
  double p99_us() const {
    return late_us_.empty() ? 0 : late_us_[late_us_.size() * 99 / 100];
  }

  std::atomic<bool> done_{false};
  std::vector<double> late_us_;
  std::thread watching_; // last: it starts once the rest is made
};

// How late the tool itself was at p99 in the step at which the search
// named it the limit (the last), from its JSON or its text; -1 where the
// search named something else.
double own_delay_where_the_tool_was_named_us(const std::string &out) {
  const std::vector<std::string> lines = lines_of(out);
  if (lines.empty()) {
    return -1;
  }
  if (lines.back().rfind("{\"answer\": \"tool\"", 0) == 0) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      if (line->rfind("{\"step\": ", 0) == 0) {
        return json_number(*line, "tool_delay_p99_us");
      }
    }
    return -1;
  }
  const size_t own = lines.back().find("its own delay p99 ");
  double value = 0;
  char unit[3] = "";
  if (lines.back().rfind("capacity: ", 0) != 0 ||
      lines.back().find(" was the limit at ") == std::string::npos ||
      own == std::string::npos ||
      std::sscanf(lines.back().c_str() + own, "its own delay p99 %lf %2[mus]",
                  &value, unit) != 2) {
    return -1;
  }
  const std::string u = unit;
  return value * (u == "s" ? 1e6 : u == "ms" ? 1e3 : 1);
}

// A search against a fixture on this machine measures the machine too: on
// one held up by other work the tool, or the fixture, is slower than the
// fixture's known figures, and the search answers for what it met. So a
// search whose answer is not the one sought is run again, while the tries
// so far took under 40 s (the test's own limit is 120 s); a fault in the
// search fails every try. took: the last try's seconds. busy: set, with
// what the machine did, when every try that missed met a busy machine
// (wake_ups): the test can then say nothing of the search, and skips.
program_run search_until(const std::vector<std::string> &words,
                         const std::function<bool(const program_run &)> &sought,
                         double *took = nullptr, std::string *busy = nullptr) {
  const auto first = std::chrono::steady_clock::now();
  bool always_busy = true;
  std::string seen;
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    wake_ups machine;
    program_run run = run_captured(words, milliseconds(100000));
    machine.stop();
    const auto ended = std::chrono::steady_clock::now();
    if (took != nullptr) {
      *took = std::chrono::duration<double>(ended - began).count();
    }
    if (sought(run)) {
      return run;
    }
    // The tool is a sleeper too: one that named itself the limit, held up
    // past the sleeper's bound, met a busy machine that the test's own
    // sleeper may have missed (a stall of one process, not of all).
    const double own_us = own_delay_where_the_tool_was_named_us(run.out);
    always_busy &= machine.busy() || own_us > busy_p99_us;
    seen += (seen.empty() ? "" : "; ") + machine.said();
    if (own_us >= 0) {
      seen += ", echo_bench's own delay " + std::to_string((long)own_us) +
              " us at p99";
    }
    if (ended - first > std::chrono::seconds(40)) {
      if (always_busy && busy != nullptr) {
        *busy = "the machine held the fixtures up: " + seen;
      }
      return run;
    }
    std::printf("not the answer sought (%s); once more:\n%s\n",
                machine.said().c_str(), run.out.c_str());
  }
}

std::string text_field(const std::string &json, const std::string &name) {
  const std::string field = "\"" + name + "\": \"";
  const size_t at = json.find(field);
  if (at == std::string::npos) {
    return "";
  }
  const size_t from = at + field.size();
  return json.substr(from, json.find('"', from) - from);
}

// The highest rate that held every try and the lowest that broke (the
// server behind, an objective broken or a connection not made) by the
// majority of its tries, or held but broke once, from the steps a search
// printed, in JSON or in text; 0 and -1 where there is none.
struct bracket {
  double held = 0, broke = -1;
};
bracket bracket_of_steps(const std::string &out) {
  std::map<double, rate_tries> tries;
  for (const std::string &line : lines_of(out)) {
    double asked = 0;
    bool held = false, broke = false;
    if (line.rfind("{\"step\": ", 0) == 0) {
      asked = json_number(line, "asked");
      const std::string verdict = text_field(line, "verdict");
      held = verdict == "held";
      broke = verdict == "objective_broken" || verdict == "server_behind" ||
              verdict == "not_connected";
    } else if (std::sscanf(line.c_str(), "step %*d: asked %lf/s,", &asked) ==
               1) {
      held =
          line.size() >= 6 && line.compare(line.size() - 6, 6, ": held") == 0;
      broke = line.find(": objective broken") != std::string::npos ||
              line.find(": the server fell behind") != std::string::npos ||
              line.find(": a connection was not made") != std::string::npos;
    }
    tries[asked].held += held;
    tries[asked].broke += broke;
  }
  bracket b;
  for (const auto &[asked, t] : tries) {
    if (t.held > 0 && t.broke == 0) {
      b.held = std::max(b.held, asked);
    }
    if ((standing_of(t) == standing::broke || (t.held > 0 && t.broke > 0)) &&
        b.broke < 0) {
      b.broke = asked;
    }
  }
  return b;
}

// The hold server at 5 ms echoes 200 messages a second at most: the search
// answers 190 to 210, says before it starts how long it may take and
// keeps to it, and writes each step's interval log.
TEST(Capacity, TheHoldServersCapacityIsFound) {
  const std::string prefix = scratch_file().path();
  listener port;
  child_process server({FAULTY_SERVER_PATH, "hold", "5"}, port.fd());
  // Under Wine a wait can end tens of milliseconds late: the objective
  // leaves room for that, and the rate not kept still breaks a step.
  const char *objective = bench_is_foreign() ? "p99<=100ms" : "p99<=20ms";
  double took = 0;
  std::string busy;
  const program_run run = search_until(
      capacity_words(port, {"--objective", objective, "--seconds", "1",
                            "--warmup", "0.3", "--hlog", prefix, "--json"}),
      [](const program_run &r) {
        const std::string answer = answer_of(r.out);
        const double capacity = json_number(answer, "capacity");
        return r.status == 0 && text_field(answer, "answer") == "server" &&
               capacity >= 190 && capacity <= 210;
      },
      &took, &busy);
  const std::vector<std::string> lines = lines_of(run.out);
  int steps = 0;
  for (const std::string &line : lines) {
    if (line.rfind("{\"step\": ", 0) == 0) {
      steps++;
      const std::string log =
          prefix + (steps < 10 ? "-0" : "-") + std::to_string(steps) + ".hlog";
      std::ifstream in(log);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      EXPECT_NE(text.find("#[echo_bench run: mode pingpong"), std::string::npos)
          << log;
      EXPECT_NE(line.find("\"hlog\": \"" + log + "\""), std::string::npos)
          << line;
    }
  }
  // An earlier try's logs too.
  for (int step = 1; step < 100; step++) {
    const std::string log =
        prefix + (step < 10 ? "-0" : "-") + std::to_string(step) + ".hlog";
    std::remove(log.c_str());
  }
  if (!busy.empty()) {
    GTEST_SKIP() << busy;
  }
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_GE(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0].rfind("{\"probe\": ", 0), 0u) << run.out;
  EXPECT_EQ(lines[1].rfind("{\"search\": ", 0), 0u) << run.out;
  // The search starts at half what the probe's one connection did on its
  // own: below the server's capacity, whatever that is (within the
  // rounding of the probe's figure).
  EXPECT_NEAR(json_number(lines[1], "start"),
              std::max(1.0, std::floor(json_number(lines[0], "achieved") / 2)),
              1)
      << run.out;
  const double most_steps = json_number(lines[1], "most_steps");
  EXPECT_LE(steps, most_steps) << run.out;
  EXPECT_LE(took, json_number(lines[1], "most_s") +
                      steps * json_number(lines[1], "drain_s") + 5)
      << run.out;
  const std::string answer = answer_of(run.out);
  std::printf("%s\n", answer.c_str());
  // Emulated, on a busy machine, the tool can be slower than 200 echoes a
  // second, and has no arrival times to tell its delay from the server's:
  // there it must say so, by its own steps, and claim no capacity.
  if (bench_is_foreign() && text_field(answer, "answer") == "tool") {
    EXPECT_NE(run.out.find("\"verdict\": \"tool_limit\""), std::string::npos)
        << run.out;
    EXPECT_EQ(json_number(answer, "capacity"), -2) << run.out;
    GTEST_SKIP() << "emulated, the tool was its own limit: " << answer;
  }
  EXPECT_EQ(text_field(answer, "answer"), "server") << run.out;
  const double capacity = json_number(answer, "capacity");
  EXPECT_GE(capacity, 190) << run.out;
  EXPECT_LE(capacity, 210) << run.out;
  EXPECT_GT(json_number(answer, "broke_at"), capacity) << run.out;
  // Each step's connections are the rule's for its rate and objective.
  std::vector<::objective> objectives(1);
  std::string why;
  ASSERT_TRUE(read_objective(objective, objectives[0], why));
  for (const std::string &line : lines) {
    if (line.rfind("{\"step\": ", 0) == 0) {
      EXPECT_EQ(json_number(line, "connections"),
                connections_for(json_number(line, "asked"), objectives))
          << line;
    }
  }
  // The answer's bracket is the steps' own.
  const bracket steps_said = bracket_of_steps(run.out);
  EXPECT_EQ(json_number(answer, "held"), steps_said.held) << run.out;
  EXPECT_EQ(json_number(answer, "broke_at"), steps_said.broke) << run.out;
}

// What a real search printed is what the plotter draws: its objectives
// as it writes them, its steps and its answer (one step, held: 100 a
// second, the most asked). A machine that held the fixture up past the
// objective makes more steps and another answer, which the plotter must
// draw as well. Each step carries its figure for every objective's
// percentile, p95 too, for the plotter's curve of it.
TEST(Capacity, TheSearchsJsonIsWhatThePlotterDraws) {
  listener port;
  child_process server({FAULTY_SERVER_PATH, "hold", "5"}, port.fd());
  std::string busy;
  const program_run run = search_until(
      capacity_words(port, {"--objective", "p95<=100ms", "--objective",
                            "p99.9<=1.5s", "--start", "100", "--most", "100",
                            "--seconds", "0.5", "--warmup", "0.2", "--json"}),
      [](const program_run &r) {
        return r.status == 0 &&
               text_field(answer_of(r.out), "answer") == "most";
      },
      nullptr, &busy);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  if (busy.empty()) {
    EXPECT_EQ(text_field(answer_of(run.out), "answer"), "most") << run.out;
  }
  int steps = 0;
  for (const std::string &line : lines_of(run.out)) {
    if (line.rfind("{\"step\": ", 0) == 0) {
      steps++;
      EXPECT_GT(json_number(line, "p95_us"), 0) << line;
      EXPECT_LE(json_number(line, "p95_us"), json_number(line, "p99_us"))
          << line;
      EXPECT_EQ(line.find("\"p999_us\"", line.find("\"max_us\"")),
                std::string::npos)
          << "p99.9 said twice: " << line;
    }
  }
  EXPECT_GT(steps, 0) << run.out;
  const scratch_file search, picture;
  const std::string png = std::string(picture.path()) + ".png";
  {
    std::ofstream out(search.path());
    out << run.out;
  }
  const program_run drawn = run_captured(
      {std::string(SOURCE_DIR) + "/echo_bench/plot/echo_bench_plot",
       "--capacity", search.path(), "-o", png},
      milliseconds(60000));
  EXPECT_EQ(drawn.status, 0) << drawn.err << run.out;
  char magic[4] = {};
  {
    std::ifstream in(png, std::ios::binary);
    in.read(magic, sizeof magic);
  }
  std::remove(png.c_str());
  EXPECT_EQ(std::string(magic, 4), "\x89PNG") << drawn.err;
}

// The knee server echoes at once under 1000 messages a second and holds
// each echo 30 ms above: a p99 of 10 ms breaks at the knee (with room for
// a busy machine's late wake-ups below it), found within 5 %. Each step's
// warm-up outlasts the half second over which the server reads the rate,
// so that the step before (or the probe, at the knee) is not what it reads.
TEST(Capacity, TheKneeOfALatencyObjectiveIsFound) {
  listener port;
  child_process server({FAULTY_SERVER_PATH, "knee", "1000", "30"}, port.fd());
  std::string busy;
  const program_run run = search_until(
      capacity_words(port, {"--objective", "p99<=10ms", "--seconds", "1",
                            "--warmup", "0.6"}),
      [](const program_run &r) {
        const size_t at = r.out.find("\ncapacity: ");
        double capacity = 0;
        return r.status == 0 && at != std::string::npos &&
               std::sscanf(r.out.c_str() + at, "\ncapacity: %lf/s",
                           &capacity) == 1 &&
               capacity >= 950 && capacity <= 1050;
      },
      nullptr, &busy);
  if (!busy.empty()) {
    GTEST_SKIP() << busy;
  }
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  double capacity = 0, held = 0, broke = 0;
  const size_t at = run.out.find("\ncapacity: ");
  ASSERT_NE(at, std::string::npos) << run.out;
  ASSERT_EQ(std::sscanf(run.out.c_str() + at,
                        "\ncapacity: %lf/s (held %lf/s, broke at %lf/s: ",
                        &capacity, &held, &broke),
            3)
      << run.out;
  std::printf("%s", run.out.c_str() + at + 1);
  EXPECT_GE(capacity, 950) << run.out;
  EXPECT_LE(capacity, 1050) << run.out;
  EXPECT_EQ(capacity, held);
  EXPECT_LE(broke, held * 1.02 + 1) << run.out;
  // The text answer's bracket is the steps' own, as the JSON answer's is.
  const bracket steps_said = bracket_of_steps(run.out);
  EXPECT_EQ(held, steps_said.held) << run.out;
  EXPECT_EQ(broke, steps_said.broke) << run.out;
}

// A server that holds every echo 50 ms, as many at once as come (the knee
// server with its knee at 0): its latency is all it has, so that a search
// with a bound above it holds every rate up to --most, if each step opens
// the connections the rate needs at that latency (Little's law: 50 at
// 1000 a second); too few would keep no rate above connections / 50 ms.
// (At 2000 a second a busy machine's poll over hundreds of connections is
// what falls behind.)
TEST(Capacity, ConnectionsFollowTheRateByLittlesLaw) {
  listener port;
  child_process server({FAULTY_SERVER_PATH, "knee", "0", "50"}, port.fd());
  std::string busy;
  const program_run run = search_until(
      capacity_words(port, {"--objective", "p99<=100ms", "--most", "1000",
                            "--seconds", "1", "--warmup", "0.3", "--json"}),
      [](const program_run &r) {
        const std::string answer = answer_of(r.out);
        return r.status == 0 && text_field(answer, "answer") == "most" &&
               json_number(answer, "capacity") == 1000;
      },
      nullptr, &busy);
  if (!busy.empty()) {
    GTEST_SKIP() << busy;
  }
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string answer = answer_of(run.out);
  EXPECT_EQ(text_field(answer, "answer"), "most") << run.out;
  EXPECT_EQ(json_number(answer, "capacity"), 1000) << run.out;
  EXPECT_NE(run.out.find("\"asked\": 1000, "), std::string::npos) << run.out;
}

// A control group of the tool's own, held to a small share of a processor
// (cgroup v2's cpu.max, or v1's quota); empty path where none can be made.
class cpu_share {
public:
  explicit cpu_share(int percent) {
    const std::string name = "echo_bench_test_" + std::to_string(getpid());
    const struct {
      const char *root, *file, *tasks;
      std::string value;
    } kinds[] = {
        {"/sys/fs/cgroup/", "cpu.max", "cgroup.procs",
         std::to_string(percent * 1000) + " 100000"},
        {"/sys/fs/cgroup/cpu/", "cpu.cfs_quota_us", "tasks",
         std::to_string(percent * 1000)},
    };
    for (const auto &k : kinds) {
      // Where the system mounts neither, the directory is no group.
      const std::string marker = std::string(k.root) + k.file;
      if (access(marker.c_str(), F_OK) != 0 &&
          access((std::string(k.root) + "cgroup.controllers").c_str(), F_OK) !=
              0) {
        continue;
      }
      const std::string dir = k.root + name;
      if (mkdir(dir.c_str(), 0755) != 0) {
        continue;
      }
      std::ofstream limit(dir + "/" + k.file);
      limit << k.value << std::flush;
      if (limit.good()) {
        dir_ = dir;
        tasks_ = dir + "/" + k.tasks;
        return;
      }
      rmdir(dir.c_str());
    }
  }
  ~cpu_share() {
    if (!dir_.empty()) {
      rmdir(dir_.c_str());
    }
  }
  cpu_share(const cpu_share &) = delete;
  cpu_share &operator=(const cpu_share &) = delete;
  // The file a process's number is written to, to join it; empty if none.
  const std::string &tasks() const { return tasks_; }

private:
  std::string dir_, tasks_;
};

// A fast server, and the tool held to 3 % of a processor: its sends go out
// late by most of the group's period, and the answer must say that the
// tool was the limit, with no capacity of the server's. The objective is
// loose enough that a busy machine's own stalls of a few milliseconds
// cannot break it first: only the group's can. Its connections are asked,
// within what the fixture serves (64, and 16 in its listen queue).
TEST(Capacity, AToolHeldToASmallShareIsNamedTheLimit) {
  if (bench_is_foreign()) {
    GTEST_SKIP() << "the control group holds the native tool only";
  }
  const cpu_share share(3);
  if (share.tasks().empty()) {
    GTEST_SKIP() << "no control group can be made here (needs root)";
  }
  listener port;
  child_process server({FAULTY_SERVER_PATH, "none"}, port.fd());
  std::vector<std::string> words = {
      "sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", share.tasks()};
  for (const std::string &word :
       capacity_words(port, {"--objective", "p99<=20ms", "--connections", "16",
                             "--resolution", "20", "--json"})) {
    words.push_back(word);
  }
  // A busy machine can hold the fixture up as well, and break the
  // objective by more than the tool's delay: the server's doing, then.
  std::string busy;
  const program_run run = search_until(
      words,
      [](const program_run &r) {
        return r.status == 0 &&
               text_field(answer_of(r.out), "answer") == "tool";
      },
      nullptr, &busy);
  if (!busy.empty()) {
    GTEST_SKIP() << busy;
  }
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string answer = answer_of(run.out);
  EXPECT_EQ(text_field(answer, "answer"), "tool") << run.out;
  EXPECT_EQ(json_number(answer, "capacity"), -2) << run.out;
  // The first step where the tool was the limit is run once more, at the
  // same rate (a machine busy for a moment is not the tool's limit),
  // unless it was that rate's third; once confirmed (or met at a rate
  // that held, but not every time), its rate bounds the bracket as a
  // break does, and the search goes on below it: the answer's bound is a
  // rate the tool failed, and what the server held, below it, held three
  // tries of three.
  std::vector<std::string> steps;
  for (const std::string &line : lines_of(run.out)) {
    if (line.rfind("{\"step\": ", 0) == 0) {
      steps.push_back(line);
    }
  }
  std::map<double, int> tool_tries;
  std::map<double, double> tool_delay_us; // of a rate's last tool_limit
  for (size_t i = 0; i < steps.size(); i++) {
    const double asked = json_number(steps[i], "asked");
    if (text_field(steps[i], "verdict") == "tool_limit") {
      tool_delay_us[asked] = json_number(steps[i], "tool_delay_p99_us");
    }
    if (text_field(steps[i], "verdict") == "tool_limit" &&
        tool_tries[asked]++ == 0 && json_number(steps[i], "attempt") < 3) {
      ASSERT_LT(i + 1, steps.size()) << run.out;
      EXPECT_EQ(json_number(steps[i + 1], "asked"), asked) << run.out;
    }
  }
  EXPECT_GE(tool_tries[json_number(answer, "broke_at")], 1) << run.out;
  // The answer's own delay of the tool is its step's, where it failed.
  EXPECT_EQ(json_number(answer, "tool_delay_p99_us"),
            tool_delay_us[json_number(answer, "broke_at")])
      << run.out;
  EXPECT_NE(answer.find("\"tries_at_broke\": {\"tool\": "), std::string::npos)
      << run.out;
  if (json_number(answer, "held") > 0) {
    EXPECT_LT(json_number(answer, "held"), json_number(answer, "broke_at"));
    EXPECT_NE(answer.find("\"tries_at_held\": {\"held\": 3, \"tries\": 3}"),
              std::string::npos)
        << run.out;
  }
}

// What the search refuses before it connects, status 2 with the reason,
// and --connections, which fixes every step's connections wherever it
// stands among the words.
TEST(Capacity, ItsOptionsAreReadStrictly) {
  listener port;
  child_process server({FAULTY_SERVER_PATH, "hold", "5"}, port.fd());
  const struct {
    std::vector<std::string> more;
    const char *says;
  } refused[] = {
      {{"--objective", "p99<=50ms", "--resolution", "0"}, "--resolution: '0'"},
      {{"--objective", "p99<=50ms", "--resolution", "51"},
       "--resolution: '51'"},
      {{"--objective", "p99<=50ms", "--resolution", "2.5"},
       "--resolution: '2.5'"},
      {{"--objective", "p99<=50ms", "--histogram", "out.hgrm"},
       "--histogram: the search sets it itself"},
      {{"--objective", "p99<=50ms", "--hlog", "-"}, "--hlog: '-'"},
      {{"--objective", "p99<=50ms", "--hlog", ""}, "--hlog: ''"},
  };
  for (const auto &c : refused) {
    const program_run run =
        run_captured(capacity_words(port, c.more), milliseconds(30000));
    EXPECT_EQ(run.status, 2) << c.says << ": " << run.out << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("probe"), std::string::npos) << run.out;
  }
  // Each of its own numbers taken at the low end of its range as well.
  const program_run lowest = run_captured(
      capacity_words(port, {"--objective", "p99<=100ms", "--start", "1",
                            "--most", "1", "--resolution", "1", "--seconds",
                            "0.3", "--warmup", "0.1"}),
      milliseconds(30000));
  EXPECT_NE(lowest.status, 2) << lowest.out << lowest.err;
  EXPECT_EQ(lowest.err.find("is not a whole"), std::string::npos) << lowest.err;
  const std::vector<std::string> steady = {"--start",  "50",        "--most",
                                           "50",       "--seconds", "0.3",
                                           "--warmup", "0.1",       "--json"};
  for (const bool first : {true, false}) {
    std::vector<std::string> more = steady;
    more.insert(more.end(), {"--objective", "p99<=100ms"});
    more.insert(first ? more.begin() : more.end(), {"--connections", "3"});
    const program_run run =
        run_captured(capacity_words(port, more), milliseconds(30000));
    // A machine that starves the tool may leave a step with nothing
    // measured, which ends the search (status 1): the options were read.
    const bool starved =
        run.status == 1 &&
        run.err.find("no message completed in the measured time") !=
            std::string::npos;
    ASSERT_TRUE(run.status == 0 || starved) << run.out << run.err;
    EXPECT_NE(run.out.find("{\"step\": 1, \"asked\": 50, \"connections\": 3,"),
              std::string::npos)
        << (first ? "first: " : "last: ") << run.out;
  }
}

// The plan says the same in text and JSON, and each of a step's figures
// is its own: the pause server's stop of 5 ms a second at 1000 messages a
// second delays under 1 % of them, so that its p99.9 is in the stop and
// its p99 not; the tool's own delay is the later of sending and reading.
TEST(Capacity, ThePlanAndEachStepsFiguresAreTheirOwn) {
  listener port;
  child_process server({FAULTY_SERVER_PATH, "pause", "5"}, port.fd());
  const std::vector<std::string> words = {
      "--objective", "p99<=1s", "--start",  "1000", "--most",        "1000",
      "--seconds",   "1",       "--warmup", "0.3",  "--connections", "4"};
  std::vector<std::string> json_words = words;
  json_words.push_back("--json");
  const program_run text =
      run_captured(capacity_words(port, words), milliseconds(30000));
  const program_run json =
      run_captured(capacity_words(port, json_words), milliseconds(30000));
  ASSERT_EQ(text.status, 0) << text.out << text.err;
  ASSERT_EQ(json.status, 0) << json.out << json.err;
  const size_t at = text.out.find("at most ");
  ASSERT_NE(at, std::string::npos) << text.out;
  int steps = 0;
  double most_s = 0;
  ASSERT_EQ(std::sscanf(text.out.c_str() + at,
                        "at most %d steps of %*f s (%*f s warm-up, %*f s "
                        "measured), %lf s",
                        &steps, &most_s),
            2)
      << text.out;
  const std::vector<std::string> lines = lines_of(json.out);
  ASSERT_GE(lines.size(), 3u) << json.out;
  EXPECT_EQ(json_number(lines[0], "most_steps"), steps) << json.out;
  EXPECT_NEAR(json_number(lines[0], "most_s"), most_s, 0.5) << json.out;
  const std::string &step = lines[1];
  ASSERT_EQ(step.rfind("{\"step\": 1, ", 0), 0u) << json.out;
  EXPECT_LT(json_number(step, "p99_us"), json_number(step, "p999_us")) << step;
  EXPECT_EQ(json_number(step, "tool_delay_p99_us"),
            std::max(json_number(step, "schedule_late_p99_us"),
                     json_number(step, "receive_lag_p99_us")))
      << step;
}

// The tool stopped for 300 ms while its one connection's echo is on its
// way (the hold server at 50 ms, 19 messages a second: the connection is
// nearly always waiting), so that the echo waits unread in its socket: the
// step's own delay is its read lag at p99, though it sent on time.
TEST(Capacity, AStepsOwnDelayTakesInItsLateReads) {
  if (bench_is_foreign()) {
    GTEST_SKIP() << "the stop reaches the native tool only";
  }
  const scratch_file log;
  listener port;
  child_process server({FAULTY_SERVER_PATH, "hold", "50", log.path()},
                       port.fd());
  const std::vector<std::string> words = stopped_once(
      log.path(), capacity_words(port, {"--objective", "p99<=10s", "--start",
                                        "19", "--most", "19", "--resolution",
                                        "50", "--connections", "1", "--seconds",
                                        "1", "--warmup", "0", "--json"}));
  const program_run run = run_captured(words, milliseconds(60000));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::vector<std::string> steps;
  for (const std::string &line : lines_of(run.out)) {
    if (line.rfind("{\"step\": ", 0) == 0) {
      steps.push_back(line);
    }
  }
  ASSERT_FALSE(steps.empty()) << run.out;
  for (const std::string &step : steps) {
    EXPECT_EQ(json_number(step, "tool_delay_p99_us"),
              std::max(json_number(step, "schedule_late_p99_us"),
                       json_number(step, "receive_lag_p99_us")))
        << step;
  }
}

// A latency as a step's text line gives it ("850 us", "2.40 ms", "1.20
// s"), in microseconds; -1 where there is none.
double microseconds_of(const std::string &text) {
  double value = 0;
  char unit[4] = "";
  if (std::sscanf(text.c_str(), "%lf %2[mus]", &value, unit) != 2) {
    return -1;
  }
  const std::string u = unit;
  return u == "us"   ? value
         : u == "ms" ? value * 1e3
         : u == "s"  ? value * 1e6
                     : -1;
}

// The tool stopped for 300 ms while its one connection is free (the hold
// server at 1 ms, 19 messages a second): the message due in the stop
// leaves over 200 ms late, one in the step's 19, its p99; the others on
// time. The step's text line says the p99.
TEST(Capacity, AStepsLineSaysHowLateItSentAtP99) {
  if (bench_is_foreign()) {
    GTEST_SKIP() << "the stop reaches the native tool only";
  }
  // A busy machine can hold the stop off until the step has ended, when
  // nothing is left to send late: a fault shows in each of three tries,
  // such a machine in one now and then (the wake-ups say how busy).
  std::string missed;
  bool always_busy = true;
  for (int tries = 0; tries < 3; tries++) {
    const scratch_file log;
    listener port;
    child_process server({FAULTY_SERVER_PATH, "hold", "1", log.path()},
                         port.fd());
    const std::vector<std::string> words = stopped_once(
        log.path(),
        capacity_words(port, {"--objective", "p99<=10s", "--start", "19",
                              "--most", "19", "--connections", "1", "--seconds",
                              "1", "--warmup", "0"}));
    wake_ups machine;
    const program_run run = run_captured(words, milliseconds(60000));
    machine.stop();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const size_t at = run.out.find("\nstep 1: ");
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string line =
        run.out.substr(at + 1, run.out.find('\n', at + 1) - at - 1);
    const size_t late = line.find("sent late p99 ");
    ASSERT_NE(late, std::string::npos) << line;
    if (microseconds_of(line.substr(late + 14)) >= 200000) {
      return;
    }
    always_busy &= machine.busy();
    missed += line + " (" + machine.said() + ")\n";
  }
  if (always_busy) {
    GTEST_SKIP() << "the machine held the fixtures up:\n" << missed;
  }
  ADD_FAILURE() << "no step said it sent 200 ms late:\n" << missed;
}

// The probe's own failures: a byte changed is a verification failure
// (status 1, the answer saying so); nothing listening is a set-up that
// failed (status 2), with no answer of a failed verification.
TEST(Capacity, AFailedProbeEndsTheSearchWithItsStatus) {
  {
    listener port;
    child_process server({FAULTY_SERVER_PATH, "flip"}, port.fd());
    const program_run run = run_captured(
        capacity_words(port, {"--objective", "p99<=50ms", "--json"}),
        milliseconds(30000));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const std::string answer = answer_of(run.out);
    EXPECT_EQ(text_field(answer, "answer"), "failed") << run.out;
    EXPECT_NE(answer.find("a byte came back changed"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("{\"step\": "), std::string::npos) << run.out;
    // It failed in its warm-up: it measured nothing, and says no figure.
    EXPECT_EQ(run.out.rfind("{\"probe\": \"closed loop\", \"connections\": 1, "
                            "\"achieved\": null, \"p99_us\": null, ",
                            0),
              0u)
        << run.out;
  }
  {
    listener port;
    child_process server({FAULTY_SERVER_PATH, "flip"}, port.fd());
    const program_run run =
        run_captured(capacity_words(port, {"--objective", "p99<=50ms"}),
                     milliseconds(30000));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out.rfind("probe: closed loop, 1 connection: -, p99 -\n", 0),
              0u)
        << run.out;
  }
  {
    auto port = std::make_unique<listener>();
    const std::vector<std::string> words =
        capacity_words(*port, {"--objective", "p99<=50ms", "--json"});
    port.reset(); // nothing listens there now
    const program_run run = run_captured(words, milliseconds(30000));
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(run.out.find("\"answer\": \"failed\""), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("{\"step\": "), std::string::npos) << run.out;
  }
}

// A server that changes a byte once more than 1500 messages a second come:
// the steps under it hold, the one above ends the search with status 1
// and the failure.
TEST(Capacity, AByteChangedAtAHighRateEndsTheSearch) {
  listener port;
  child_process server({FAULTY_SERVER_PATH, "flipabove", "1500"}, port.fd());
  std::string busy;
  const program_run run = search_until(
      capacity_words(port, {"--objective", "p99<=50ms", "--start", "500",
                            "--seconds", "1", "--warmup", "0.3", "--json"}),
      [](const program_run &r) { return r.status == 1; }, nullptr, &busy);
  if (!busy.empty()) {
    GTEST_SKIP() << busy;
  }
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const std::string answer = answer_of(run.out);
  EXPECT_EQ(text_field(answer, "answer"), "failed") << run.out;
  EXPECT_NE(answer.find("a byte came back changed"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\"asked\": 500, "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"verdict\": \"failed\""), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("\"asked\": 4000"), std::string::npos)
      << "the search went on after the failure: " << run.out;
}

} // namespace
