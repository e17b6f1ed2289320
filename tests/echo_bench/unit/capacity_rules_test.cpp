// echo_bench capacity's rules without a server: an objective read, a step
// judged, and the rates asked against a server that
// breaks at a known rate (the search itself: ../runs/capacity_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "capacity/capacity_search.h"
#include "capacity/step_figures.h"

namespace {

TEST(CapacityRules, AnObjectiveIsReadStrictly) {
  const struct {
    const char *text;
    bool good;
    double percentile, bound_us;
  } cases[] = {
      {"p99<=2ms", true, 99, 2000},   {"p99.9<=500us", true, 99.9, 500},
      {"p50<=1.5s", true, 50, 1.5e6}, {"p99<=2", false, 0, 0},
      {"p100<=2ms", false, 0, 0},     {"p0<=2ms", false, 0, 0},
      {"99<=2ms", false, 0, 0},       {"p99<2ms", false, 0, 0},
      {"p99<=2ms ", false, 0, 0},     {"p99<=-2ms", false, 0, 0},
      {"p99<=2 ms", false, 0, 0},     {"p99<=2mss", false, 0, 0},
      {"p9.9.9<=2ms", false, 0, 0},   {"p99<=0us", false, 0, 0},
  };
  for (const auto &c : cases) {
    objective o;
    std::string why;
    EXPECT_EQ(read_objective(c.text, o, why), c.good) << c.text;
    if (c.good) {
      EXPECT_EQ(o.percentile, c.percentile) << c.text;
      EXPECT_EQ(o.bound_us, c.bound_us) << c.text;
    } else {
      EXPECT_NE(why.find(c.text), std::string::npos) << why;
    }
  }
}

// A step's verdict, from its figures: a kept rate and every objective met
// hold whatever the tool's own delay (it only adds to the latencies); one
// that did not hold is the tool's when its delay is a fair share of the
// budget (a tool behind its schedule sends late by as much) and no
// objective broke by more than that delay could add: twice itself, late
// and then queued behind the burst it sent; or when it used a whole
// processor, unless the echoes' arrivals show the server late beyond that.
TEST(CapacityRules, AStepIsJudgedByRateObjectiveAndTheToolsOwnDelay) {
  std::vector<objective> objectives(2);
  std::string why;
  ASSERT_TRUE(read_objective("p99<=2ms", objectives[0], why));
  ASSERT_TRUE(read_objective("p50<=1ms", objectives[1], why));
  const struct {
    const char *name;
    double achieved, latency_us, tool_delay_us;
    bool saturated;
    long errors;
    step_verdict verdict;
    bool arrivals = false; // each echo's arrival known
  } cases[] = {
      {"held", 1000, 500, 0, false, 0, step_verdict::held},
      {"held, the tool late", 1000, 500, 1500, true, 0, step_verdict::held},
      {"rate kept within the resolution", 992, 500, 0, false, 0,
       step_verdict::held},
      {"p99 at its bound", 1000, 2000, 0, false, 0, step_verdict::held},
      {"rate not kept", 985, 500, 0, false, 0, step_verdict::server_behind},
      {"p99 over", 1000, 2500, 0, false, 0, step_verdict::objective_broken},
      {"p99 over, the tool late", 1000, 2500, 600, false, 0,
       step_verdict::tool_limit},
      {"p99 over, the tool a little late", 1000, 2500, 200, false, 0,
       step_verdict::objective_broken},
      // A quarter of the tightest bound (p50's 1 ms) is the line.
      {"p99 over by less than the tool's delay, over a quarter", 1000, 2300,
       400, false, 0, step_verdict::tool_limit},
      {"p99 over by less than the tool's delay, under a quarter", 1000, 2200,
       240, false, 0, step_verdict::objective_broken},
      {"p99 far over, the tool late", 1000, 10000, 600, false, 0,
       step_verdict::objective_broken},
      // Late by its delay, then queued behind the burst it sent as long.
      {"p99 over by less than twice the tool's delay", 1000, 2900, 600, false,
       0, step_verdict::tool_limit},
      {"rate not kept, p99 over by less than twice the tool's delay", 950, 2900,
       600, false, 0, step_verdict::tool_limit},
      {"p99 over by more than twice the tool's delay", 1000, 3300, 600, false,
       0, step_verdict::objective_broken},
      {"rate not kept, p99 far over, the tool late", 900, 10000, 600, false, 0,
       step_verdict::server_behind},
      {"p99 over, a whole processor", 1000, 2500, 0, true, 0,
       step_verdict::tool_limit},
      {"rate not kept, the tool behind", 500, 500, 5000, false, 0,
       step_verdict::tool_limit},
      // A whole processor taken by a tool that kept its schedule: where
      // the echoes' arrivals show the objective broken by more than its
      // delay could add, the server was late (echo_server at 218,000/s:
      // p99 347 ms, the tool late 21 us).
      {"p99 far over, a whole processor, arrivals known", 1000, 10000, 20, true,
       0, step_verdict::objective_broken, true},
      {"rate not kept, p99 far over, a whole processor, arrivals known", 800,
       10000, 20, true, 0, step_verdict::server_behind, true},
      {"p99 over by less than twice the tool's delay, a whole processor, "
       "arrivals known",
       1000, 2900, 600, true, 0, step_verdict::tool_limit, true},
      {"rate not kept, every objective met, a whole processor, arrivals known",
       800, 500, 20, true, 0, step_verdict::tool_limit, true},
      {"a byte wrong", 1000, 500, 0, false, 1, step_verdict::failed},
  };
  for (const auto &c : cases) {
    latency_histogram l;
    for (int i = 0; i < 1000; i++) {
      l.record(c.latency_us * 0.4);
    }
    for (int i = 0; i < 20; i++) {
      l.record(c.latency_us);
    }
    step_figures f;
    f.asked = 1000;
    f.seconds = 1;
    f.achieved = c.achieved;
    f.tool_delay_us = c.tool_delay_us;
    f.saturated = c.saturated;
    f.arrivals_known = c.arrivals;
    f.errors = c.errors;
    EXPECT_EQ(judge_step(objectives, f, l, 0.02, why), c.verdict)
        << c.name << ": " << why;
    if (c.verdict != step_verdict::failed) {
      EXPECT_EQ(why.empty(), c.verdict == step_verdict::held) << c.name;
    }
    // A rate not kept is said as what came of what was asked.
    if (c.achieved < 990) {
      char kept[32];
      (void)std::snprintf(kept, sizeof kept, "%.0f/s of 1000/s", c.achieved);
      EXPECT_EQ(why.rfind(kept, 0), 0u) << c.name << ": " << why;
    }
  }
  // At tens a second the resolution is under a message: a step is kept
  // two messages short of its asked count (one lost at each edge of the
  // measured time), not three.
  const struct {
    double asked, achieved;
    step_verdict verdict;
  } low[] = {{10, 8, step_verdict::held},
             {10, 7.8, step_verdict::server_behind},
             {50, 47.6, step_verdict::held},
             {50, 47, step_verdict::server_behind}};
  for (const auto &c : low) {
    latency_histogram l;
    l.record(500);
    step_figures f;
    f.asked = c.asked;
    f.seconds = 1;
    f.achieved = c.achieved;
    EXPECT_EQ(judge_step(objectives, f, l, 0.02, why), c.verdict)
        << c.achieved << " of " << c.asked << "/s: " << why;
  }
}

// What a step's run says to its verdict: its rate from the round trips
// timed, the tool's delay the later of sending and reading, arrivals known
// only where the round trips ended at them, and a whole processor used by
// each process, the merged processes' time shared out once.
TEST(CapacityRules, AStepsFiguresAreItsRunsOwn) {
  const struct {
    const char *name;
    int processes;
    double cpu, sent_late_us, read_late_us;
    bool arrivals, ends_said;
    bool saturated, arrivals_known;
    double delay_us;
  } cases[] = {
      {"one process, a whole processor", 1, 0.95, 40, 20, true, true, true,
       true, 40},
      {"one process, half of one", 1, 0.5, 40, 90, true, true, false, true, 90},
      {"two processes, each nearly a whole one", 2, 1.9, 40, 20, true, true,
       true, true, 40},
      {"two processes, half of one each", 2, 1.0, 40, 20, true, true, false,
       true, 40},
      {"round trips ended where the tool read them", 1, 0.5, 40, -1, false,
       true, false, false, 40},
      {"processor time unread", 1, -1, 40, -1, false, false, false, false, 40},
  };
  for (const auto &c : cases) {
    run_outcome r;
    r.figures.seconds = 2;
    r.figures.processes = c.processes;
    r.figures.client_cpu = c.cpu < 0 ? -1 : c.cpu * 2;
    r.figures.arrival_times = c.arrivals;
    r.figures.round_trips_end_said = c.ends_said;
    r.figures.receive_lag_p99_us = c.read_late_us;
    for (int i = 0; i < 300; i++) {
      r.latencies.record(100);
      r.lateness.record(c.sent_late_us);
    }
    const step_figures f = figures_of(200, r);
    EXPECT_EQ(f.saturated, c.saturated) << c.name;
    EXPECT_EQ(f.arrivals_known, c.arrivals_known) << c.name;
    EXPECT_NEAR(f.tool_delay_us, c.delay_us, c.delay_us / 50) << c.name;
    EXPECT_EQ(f.achieved, 150) << c.name;
    EXPECT_EQ(f.asked, 200) << c.name;
  }
  run_outcome nothing;
  EXPECT_EQ(figures_of(200, nothing).achieved, 0);
}

// Each objective's own percentile in a step's JSON: p95's figure is the
// 95th percentile's, p99.99's is named p9999_us, the three every step
// has are not said twice, and nothing timed is null.
TEST(CapacityRules, EachObjectivesPercentileIsAStepsFigure) {
  std::vector<objective> objectives(4);
  std::string why;
  ASSERT_TRUE(read_objective("p95<=2ms", objectives[0], why));
  ASSERT_TRUE(read_objective("p99<=2ms", objectives[1], why));
  ASSERT_TRUE(read_objective("p99.99<=9ms", objectives[2], why));
  ASSERT_TRUE(read_objective("p95<=1ms", objectives[3], why));
  latency_histogram l;
  for (int us = 1; us <= 10000; us++) {
    l.record(us);
  }
  char want[160];
  (void)std::snprintf(want, sizeof want,
                      ", \"p95_us\": %.1f, \"p9999_us\": %.1f",
                      l.at_percentile(95), l.at_percentile(99.99));
  EXPECT_EQ(objective_percentiles_json(objectives, l), want);
  EXPECT_NE(l.at_percentile(95), l.at_percentile(99));
  EXPECT_EQ(objective_percentiles_json(objectives, latency_histogram()),
            ", \"p95_us\": null, \"p9999_us\": null");
}

// The rates asked, one after another: twice the last that held going up,
// half the first that broke going down (each break tried again first),
// then the geometric middle of the bracket, whole messages a second, and
// the answer tried until it held three times before the search ends.
TEST(CapacityRules, TheBracketIsHalvedGeometrically) {
  const struct {
    const char *name;
    double start;
    std::vector<std::pair<double, bool>> steps; // asked, held
    double next;                                // 0: over
  } cases[] = {
      {"up", 100, {{100, true}}, 200},
      {"a break tried again", 100, {{100, true}, {200, false}}, 200},
      {"down", 100, {{100, false}, {100, false}}, 50},
      {"the bracket's middle",
       100,
       {{100, true}, {200, false}, {200, false}},
       141},
      {"the bracket's middle again",
       100,
       {{100, true}, {200, false}, {200, false}, {141, true}},
       168},
      {"up from one", 1, {{1, true}, {2, true}, {4, false}, {4, false}}, 3},
      {"within the resolution: the answer tried again",
       100,
       {{100, true}, {102, false}, {102, false}},
       100},
      {"the answer held twice: a third try",
       100,
       {{100, true}, {102, false}, {102, false}, {100, true}},
       100},
      {"the answer held three times",
       100,
       {{100, true}, {102, false}, {102, false}, {100, true}, {100, true}},
       0},
      {"the answer broke once: the bracket's top, the search below it",
       100,
       {{100, true},
        {200, false},
        {200, false},
        {141, true},
        {168, false},
        {168, false},
        {154, true},
        {161, false},
        {161, false},
        {157, true},
        {159, false},
        {159, false},
        {157, false},
        {157, true}},
       154},
  };
  for (const auto &c : cases) {
    search_setup setup;
    setup.start = c.start;
    setup.objectives.resize(1);
    capacity_search s(setup);
    step_plan plan;
    for (const auto &[asked, held] : c.steps) {
      plan.number++;
      plan.rate = asked;
      step_result r;
      r.verdict = held ? step_verdict::held : step_verdict::objective_broken;
      s.record(plan, r);
    }
    EXPECT_EQ(s.next(plan) ? plan.rate : 0, c.next) << c.name;
  }
}

} // namespace
