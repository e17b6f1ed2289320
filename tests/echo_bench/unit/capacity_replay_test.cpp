// The capacity search's logic replayed: its steps taken from tables of
// what servers did in the field (a noisy break, a tool limit at the first
// doubling, a connection limit, a connect time-out mid-search, steps that
// contradict each other), with no clock and no server, and its answer
// checked on each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "capacity/capacity_search.h"

namespace {

step_result held() { return {}; }

step_result broke(const std::string &why) {
  step_result r;
  r.verdict = step_verdict::objective_broken;
  r.why = why;
  return r;
}

step_result tool(double delay_us) {
  step_result r;
  r.verdict = step_verdict::tool_limit;
  r.why = "p99 3.00 ms";
  r.tool_delay_us = delay_us;
  return r;
}

// Each step's outcome from a function of what it was asked: the table.
class table_steps : public step_taker {
public:
  explicit table_steps(std::function<step_result(const step_plan &)> outcome)
      : outcome_(std::move(outcome)) {}
  bool take(const step_plan &plan, step_result &r) override {
    plans.push_back(plan);
    r = outcome_(plan);
    return true;
  }
  std::vector<step_plan> plans;

private:
  std::function<step_result(const step_plan &)> outcome_;
};

// A server that holds every rate up to capacity, and breaks above it
// with a reason that names the rate.
std::function<step_result(const step_plan &)> up_to(double capacity) {
  return [capacity](const step_plan &p) {
    return p.rate <= capacity ? held()
                              : broke("p99 at " + std::to_string((long)p.rate));
  };
}

search_setup setup_of(double start, const char *objective = "p99<=1ms") {
  search_setup s;
  s.start = start;
  s.objectives.resize(1);
  std::string why;
  EXPECT_TRUE(read_objective(objective, s.objectives[0], why)) << why;
  return s;
}

// What every answer of a server must be: the capacity held every time it
// was run, three times, and the rate above it, within the resolution (of
// the capacity, or of the rate below it where that one was the answer
// until a try of it broke), broke twice or held but not every time; in no
// more steps than were said.
void expect_bracketed(const search_setup &s, const table_steps &steps,
                      const search_answer &a, double capacity,
                      int brackets = 1) {
  EXPECT_EQ(a.kind, search_answer::server);
  EXPECT_LE(a.capacity, capacity);
  EXPECT_GE(a.capacity,
            std::floor(capacity / std::pow(1 + s.resolution, brackets)) - 1);
  EXPECT_LE(a.broke_at,
            std::max(a.capacity * (1 + s.resolution), a.capacity + 1));
  EXPECT_EQ(a.at_held.held, ANSWER_TRIES) << "the answer was not run again";
  EXPECT_EQ(a.at_held.broke + a.at_held.tool, 0);
  EXPECT_TRUE(a.at_broke.broke >= 2 ||
              (a.at_broke.broke == 1 && a.at_broke.held >= 1))
      << "the break bounding it was not confirmed";
  EXPECT_LE(
      (int)steps.plans.size(),
      capacity_search::most_steps(s.start, s.most, s.factor, s.resolution));
  EXPECT_EQ(a.steps, (int)steps.plans.size());
}

// Servers that hold up to a known capacity, from a start above it or
// below: the answer is bracketed within the resolution, confirmed on
// both sides, in no more steps than the search says it may take.
TEST(CapacityReplay, AKnownCapacityIsBracketedAndConfirmed) {
  for (const double capacity : {1.0, 7.0, 200.0, 4870.0, 999999.0}) {
    for (const double start : {1.0, 100.0, 50000.0}) {
      SCOPED_TRACE("capacity " + std::to_string(capacity) + " from " +
                   std::to_string(start));
      const search_setup s = setup_of(start);
      table_steps steps(up_to(capacity));
      const search_answer a = run_search(s, steps);
      if (capacity >= s.most) {
        EXPECT_EQ(a.kind, search_answer::most);
        continue;
      }
      expect_bracketed(s, steps, a, capacity);
      EXPECT_GT(a.broke_at, capacity);
    }
  }
}

// One slow second in the field bounded the bracket for good (a fast echo
// answered 5,274/s where 21,326/s held at p99 48 us): a break is tried
// again before it bounds anything, and a try that holds outvotes it. At
// the answer, one is enough to take it back: the bracket's top, the
// search goes on below it, and the answer is within the resolution of it.
// A server that breaks one try in three at every rate has no rate that
// holds every time: no answer says it has.
TEST(CapacityReplay, ANoisyBreakIsOutvoted) {
  const double capacity = 21326;
  const struct {
    const char *name;
    std::function<bool(const step_plan &)> noisy;
    int brackets; // of the resolution, the answer at the least
  } cases[] = {
      {"the first try above 5,000/s",
       [](const step_plan &p) {
         return p.rate > 5000 && p.rate <= 21326 && p.attempt == 1;
       },
       1},
      {"the second try of the answer",
       [](const step_plan &p) {
         return p.rate <= 21326 && p.rate > 20000 && p.attempt == 2;
       },
       2},
      {"the third try of the answer",
       [](const step_plan &p) {
         return p.rate <= 21326 && p.rate > 20000 && p.attempt == 3;
       },
       2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const search_setup s = setup_of(2600);
    int noisy = 0;
    table_steps steps([&](const step_plan &p) {
      const bool slow = noisy == 0 && c.noisy(p);
      noisy += slow;
      return slow ? broke("a slow second") : up_to(capacity)(p);
    });
    const search_answer a = run_search(s, steps);
    EXPECT_EQ(noisy, 1);
    expect_bracketed(s, steps, a, capacity, c.brackets);
    if (a.at_broke.held == 0) {
      EXPECT_EQ(a.why, "p99 at " + std::to_string((long)a.broke_at));
    }
  }
  const search_setup s = setup_of(2600);
  table_steps steps([&](const step_plan &p) {
    return p.attempt == 1 && p.number > 1 ? broke("a slow second")
                                          : up_to(capacity)(p);
  });
  const search_answer a = run_search(s, steps);
  EXPECT_TRUE(a.kind == search_answer::unsettled ||
              a.kind == search_answer::none ||
              a.kind == search_answer::contradicted)
      << answer_key(a.kind) << " " << a.capacity;
  EXPECT_EQ(a.capacity, 0);
}

// The steps a search says it may take are the most a server of one
// capacity takes, wherever that is, with one try anywhere that went the
// other way: such a search always settles, and one of them takes them
// all. Every whole capacity is tried, from start points above and below,
// with the contrary try at each step in turn.
TEST(CapacityReplay, TheMostStepsAreWhatOneContraryTryCanTake) {
  const struct {
    double start, most, resolution;
  } plans[] = {{10, 200, 0.1}, {150, 400, 0.02}, {1, 64, 0.5}};
  for (const auto &plan : plans) {
    search_setup s = setup_of(plan.start);
    s.most = plan.most;
    s.resolution = plan.resolution;
    const int most =
        capacity_search::most_steps(s.start, s.most, s.factor, s.resolution);
    SCOPED_TRACE("from " + std::to_string(plan.start) + " to " +
                 std::to_string(plan.most) + ": " + std::to_string(most));
    int longest = 0;
    for (double capacity = 0; capacity <= plan.most + 1; capacity++) {
      for (int contrary = 0; contrary <= most; contrary++) {
        table_steps steps([&](const step_plan &p) {
          const bool holds = (p.rate <= capacity) != (p.number == contrary);
          return holds ? held() : broke("over");
        });
        const search_answer a = run_search(s, steps);
        ASSERT_NE(a.kind, search_answer::unsettled)
            << "capacity " << capacity << ", step " << contrary
            << " the other way";
        longest = std::max(longest, a.steps);
      }
    }
    EXPECT_EQ(longest, most);
  }
}

// The connections of a step follow from its rate and the objectives (the
// widest bound, by Little's law), the same at every try of a rate and
// whatever the steps before measured: no ratchet on one slow step, and no
// other objective's bound or percentile.
TEST(CapacityReplay, ConnectionsFollowTheRateAndTheObjectives) {
  search_setup s = setup_of(100, "p99<=1ms");
  std::string why;
  s.objectives.resize(2);
  ASSERT_TRUE(read_objective("p99.9<=10ms", s.objectives[1], why));
  // Little's law at 10 ms, twice over, plus one.
  const struct {
    double rate;
    int connections;
  } rule[] = {{100, 3}, {1000, 21}, {20000, 401}, {1e6, 10000}};
  for (const auto &r : rule) {
    EXPECT_EQ(connections_for(r.rate, s.objectives), r.connections) << r.rate;
  }
  std::reverse(s.objectives.begin(), s.objectives.end());
  EXPECT_EQ(connections_for(1000, s.objectives), 21) << "the objectives' order";
  // A noisy server: every third step slow.
  table_steps steps([](const step_plan &p) {
    return p.number % 3 == 0 || p.rate > 3000 ? broke("slow") : held();
  });
  run_search(s, steps);
  ASSERT_GT(steps.plans.size(), 5u);
  for (const step_plan &p : steps.plans) {
    EXPECT_EQ(p.connections, connections_for(p.rate, s.objectives))
        << "step " << p.number << " at " << p.rate;
  }
  // --connections fixes them.
  s.connections = 7;
  table_steps fixed(up_to(3000));
  run_search(s, fixed);
  for (const step_plan &p : fixed.plans) {
    EXPECT_EQ(p.connections, 7) << "step " << p.number;
  }
}

// Past what the tool's processes send (a fast server: socat, echo_server
// at p99 <= 1 ms), its limit bounds the bracket as a break does, once
// confirmed: the search bisects below it and answers with what the
// server held, naming the tool; a server limit found below the tool's is
// the server's answer.
TEST(CapacityReplay, TheToolsLimitIsABoundNotAnEnd) {
  const struct {
    const char *name;
    double start, tool_from, capacity;
    search_answer::kind_t kind;
  } cases[] = {
      {"at the first doubling", 1000, 1500, 1e6, search_answer::tool},
      {"at the first step", 4000, 1500, 1e6, search_answer::tool},
      {"above the server's own", 1000, 3000, 2500, search_answer::server},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    search_setup s = setup_of(c.start);
    s.processes = 4;
    table_steps steps([&](const step_plan &p) {
      return p.rate > c.tool_from ? tool(900) : up_to(c.capacity)(p);
    });
    const search_answer a = run_search(s, steps);
    EXPECT_EQ(a.kind, c.kind);
    const double bound = std::min(c.tool_from, c.capacity);
    EXPECT_LE(a.held, bound);
    EXPECT_GE(a.held, bound / 1.02 - 1);
    EXPECT_GE(a.at_held.held, 2);
    if (c.kind == search_answer::tool) {
      EXPECT_EQ(a.capacity, 0);
      EXPECT_GE(a.at_broke.tool, 2);
      EXPECT_EQ(a.at_broke.tool_delay_us, 900);
    }
    for (const step_plan &p : steps.plans) {
      EXPECT_EQ(p.processes, std::min(4, p.connections));
    }
  }
  // A tool that meets its limit now and then (held to a small share of a
  // processor), at the third try of each rate over 1,400/s: each such
  // rate bounds the bracket, and the answer names the tool, not the
  // server, above what held three times.
  const search_setup s = setup_of(1000);
  table_steps steps([](const step_plan &p) {
    return p.rate > 1500 || (p.rate > 1400 && p.attempt == 3) ? tool(900)
                                                              : held();
  });
  const search_answer a = run_search(s, steps);
  EXPECT_EQ(a.kind, search_answer::tool);
  EXPECT_LE(a.held, 1400);
  EXPECT_EQ(a.at_held.held, ANSWER_TRIES);
  EXPECT_GE(a.at_broke.tool, 1);
  EXPECT_TRUE(the_tools(a.at_broke));
}

// echo_server serves 63 clients and closes the 64th at once: the step
// that opened more says so, and the search goes on with at most the
// connections the server kept; with --connections fixed above it, the
// search ends on it. A server that turns away fewer than it served
// before (the last step's connections still holding its places) is given
// one more run, after a pause; turned away so again, the steps after keep
// to what it kept.
TEST(CapacityReplay, AServersConnectionLimitCapsTheSteps) {
  const auto limited = [](const step_plan &p) {
    if (p.connections > 63) {
      step_result r;
      r.verdict = step_verdict::connection_limit;
      r.kept = 63;
      r.why = "the server closes connections past 63";
      return r;
    }
    return up_to(30000)(p);
  };
  {
    const search_setup s = setup_of(1000, "p99<=5ms");
    table_steps steps(limited);
    const search_answer a = run_search(s, steps);
    EXPECT_EQ(a.connection_limit, 63);
    EXPECT_EQ(a.kind, search_answer::server);
    EXPECT_LE(a.capacity, 30000);
    EXPECT_GE(a.capacity, 30000 / 1.02 - 1);
    int over = 0;
    for (const step_plan &p : steps.plans) {
      over += p.connections > 63;
    }
    EXPECT_EQ(over, 1) << "the limit was not kept to once found";
  }
  {
    search_setup s = setup_of(1000, "p99<=5ms");
    s.connections = 100;
    table_steps steps(limited);
    const search_answer a = run_search(s, steps);
    EXPECT_EQ(a.kind, search_answer::failed);
    EXPECT_EQ(a.connection_limit, 63);
    EXPECT_EQ(steps.plans.size(), 1u);
  }
  for (const int times : {1, 2}) {
    const search_setup s = setup_of(1000, "p99<=5ms");
    int turned = 0;
    table_steps steps([&](const step_plan &p) {
      if (p.number >= 3 && turned < times) {
        turned++;
        step_result r;
        r.verdict = step_verdict::connection_limit;
        r.kept = 2; // fewer than the step before served
        return r;
      }
      return up_to(30000)(p);
    });
    const search_answer a = run_search(s, steps);
    EXPECT_EQ(a.kind, search_answer::server) << times << " times";
    // Once, the places of the step before; twice, the server's limit now.
    EXPECT_EQ(a.connection_limit, times == 1 ? 0 : 2) << times << " times";
    for (size_t i = 0; i < steps.plans.size(); i++) {
      const step_plan &p = steps.plans[i];
      EXPECT_EQ(p.pause_first, i >= 3 && i < 3 + (size_t)turned)
          << "step " << p.number;
      if (times == 2 && i >= 4) {
        EXPECT_LE(p.connections, 2) << "step " << p.number;
      }
    }
  }
}

// A connect unanswered in a step (the hold server's queue, full for a
// moment) is that step's break, tried again like any other, not the end
// of the search; before any step held it ends it, as a set-up that failed.
TEST(CapacityReplay, AConnectTimeOutIsAStepsBreak) {
  const auto timed_out = [](const step_plan &p, int at) {
    if (p.number == at) {
      step_result r;
      r.verdict = step_verdict::not_connected;
      r.why = "connection 67 to 127.0.0.1:9001: cannot connect: no answer "
              "within 5 s";
      return r;
    }
    return up_to(200)(p);
  };
  {
    const search_setup s = setup_of(90, "p99<=20ms");
    table_steps steps([&](const step_plan &p) { return timed_out(p, 3); });
    const search_answer a = run_search(s, steps);
    expect_bracketed(s, steps, a, 200);
  }
  {
    const search_setup s = setup_of(90, "p99<=20ms");
    table_steps steps([&](const step_plan &p) { return timed_out(p, 1); });
    const search_answer a = run_search(s, steps);
    EXPECT_EQ(a.kind, search_answer::set_up);
    EXPECT_NE(a.failure.find("cannot connect"), std::string::npos);
    EXPECT_EQ(steps.plans.size(), 1u);
  }
}

// Steps that contradict each other get no answer from one of them: a
// server that held 4,000/s and later broke at 2,000/s twice is said to
// contradict itself, with the steps; one whose every try flips is given no
// more steps than the search said.
TEST(CapacityReplay, StepsThatContradictEachOtherAreSaid) {
  {
    const search_setup s = setup_of(1000);
    table_steps steps([](const step_plan &p) {
      return p.number <= 3 ? held() : broke("worse");
    });
    const search_answer a = run_search(s, steps);
    EXPECT_EQ(a.kind, search_answer::contradicted);
    EXPECT_EQ(a.capacity, 0);
    EXPECT_EQ(a.failure, "2000/s broke 2 of 3 tries (steps 2, 32, 33), though "
                         "4000/s held 1 of 3 (steps 3, 18, 19)");
  }
  {
    const search_setup s = setup_of(1000);
    table_steps steps([](const step_plan &p) {
      return p.number % 2 == 0 ? held() : broke("flip");
    });
    const search_answer a = run_search(s, steps);
    EXPECT_LE(
        (int)steps.plans.size(),
        capacity_search::most_steps(s.start, s.most, s.factor, s.resolution));
    if (a.kind == search_answer::server) {
      EXPECT_GE(a.at_held.held, 2);
      EXPECT_GE(a.at_broke.broke, 2);
    }
  }
}

// The three faults an audit seeded that no test caught: --resolution
// ignored; the connections counted from another bound than the rule's
// (above); the answer's reason taken from the first step that broke, not
// from the rate it broke at.
TEST(CapacityReplay, TheResolutionAndTheAnswersReasonAreTheSearchsOwn) {
  for (const double resolution : {0.02, 0.2}) {
    search_setup s = setup_of(1000);
    s.resolution = resolution;
    table_steps steps(up_to(1500));
    const search_answer a = run_search(s, steps);
    expect_bracketed(s, steps, a, 1500);
    // Halved no further than asked: 2^(1/4) apart at 20 %.
    if (resolution > 0.1) {
      EXPECT_GT(a.broke_at / a.capacity, 1.1) << a.broke_at;
    }
    // The first break was at 2000/s; the answer's is its own rate's.
    EXPECT_EQ(a.why, "p99 at " + std::to_string((long)a.broke_at));
    EXPECT_NE(a.broke_at, 2000);
  }
}

// Nagle's algorithm seen in a step is said in the answer.
TEST(CapacityReplay, NaglesAlgorithmSeenInAStepIsInTheAnswer) {
  for (const bool nagle : {false, true}) {
    const search_setup s = setup_of(10, "p99<=20ms");
    table_steps steps([nagle](const step_plan &p) {
      step_result r = broke("p99 40.20 ms");
      r.nagle = nagle && p.number == 2;
      return r;
    });
    const search_answer a = run_search(s, steps);
    EXPECT_EQ(a.kind, search_answer::none);
    EXPECT_EQ(a.nagle, nagle);
    EXPECT_EQ(a.why, "p99 40.20 ms");
  }
}

// A rate's standing from its tries: two alike settle it, three at most.
TEST(CapacityReplay, TwoTriesAlikeSettleARate) {
  const struct {
    int held, broke, tool;
    standing s;
  } cases[] = {
      {1, 0, 0, standing::held_once}, {2, 0, 0, standing::held},
      {0, 1, 0, standing::open},      {0, 2, 0, standing::broke},
      {1, 1, 0, standing::open},      {2, 1, 0, standing::held},
      {1, 2, 0, standing::broke},     {0, 0, 1, standing::open},
      {0, 0, 2, standing::tool},      {1, 0, 1, standing::open},
      {1, 0, 2, standing::tool},      {2, 0, 1, standing::held},
      {1, 1, 1, standing::broke},     {0, 1, 2, standing::tool},
  };
  for (const auto &c : cases) {
    rate_tries t;
    t.held = c.held;
    t.broke = c.broke;
    t.tool = c.tool;
    EXPECT_EQ(standing_of(t), c.s) << c.held << " " << c.broke << " " << c.tool;
  }
}

// How a run's first error reads for the search, from the tool's own
// verdicts: a connection turned away, a connect unanswered, or neither.
TEST(CapacityReplay, ARunsFailureIsReadFromItsVerdict) {
  const std::string at = "connection 64 to 127.0.0.1:9001: ";
  const struct {
    std::string error;
    run_failure kind;
    int number;
  } cases[] = {
      {at + "the server closed a connection with no echo due (an idle "
            "time-out, a proxy's say) (in the warm-up: nothing was measured)",
       run_failure::turned_away, 64},
      {at + "the server reset a connection before any byte came back (a "
            "proxy that cannot reach a server, or is at its connection "
            "limit, does so)",
       run_failure::turned_away, 64},
      {at + "no byte came back for 5 s: the connection was likely never "
            "accepted: the server's listen queue is full",
       run_failure::turned_away, 64},
      {at + "cannot connect: refused after 0.001 s (reset: nothing listens "
            "there): Connection refused",
       run_failure::turned_away, 64},
      {"connection 67 to [::1]:9001: cannot connect: no answer within 5 s "
       "(the SYN was not answered: a firewall drops it, the address is "
       "wrong, or the server's listen queue is full)",
       run_failure::connect_timed_out, 67},
      {at + "no byte came back for 5 s: the server holds the echo",
       run_failure::other, 0},
      {at + "a byte came back changed", run_failure::other, 0},
      {"no message completed in the measured time", run_failure::other, 0},
  };
  for (const auto &c : cases) {
    int number = -1;
    EXPECT_EQ(failure_of(c.error, 5, 5, number), c.kind) << c.error;
    EXPECT_EQ(number, c.number) << c.error;
  }
}

} // namespace
