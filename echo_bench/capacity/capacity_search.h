// echo_bench capacity: the search for the most messages a second a server
// echoes within a latency objective. What is decided here is pure: how an
// objective is read, what a step's figures say (its verdict), and which
// rate to ask next, so that each can be checked without a server. The
// command that runs the steps is capacity_command.h.
#ifndef BENCH_CAPACITY_SEARCH_H
#define BENCH_CAPACITY_SEARCH_H

#include <string>
#include <vector>

#include "measure/latency_histogram.h"

// "p99<=2ms": a percentile of the round trips and the most it may be.
struct objective {
  double percentile = 99; // above 0, below 100
  double bound_us = 2000; // above 0
  std::string text;       // as asked, for the report: "p99 <= 2 ms"
};

// Reads "pP<=N" with N in us, ms or s ("p99<=2ms", "p99.9<=500us"); false,
// with why, for anything else.
bool read_objective(const std::string &text, objective &o, std::string &why);

// A latency for a reader: "850 us", "2.40 ms", "1.20 s".
std::string readable_latency(double microseconds);

// What one step of the search measured.
struct step_figures {
  double asked = 0;         // messages a second
  double achieved = 0;      // messages a second that completed
  double seconds = 0;       // measured
  double tool_delay_us = 0; // p99 of the tool's own delay: sent late, and
                            // read late where the arrival is known
  bool saturated = false;   // the tool used nearly a whole processor
  long errors = 0;
};

enum class step_verdict {
  held,             // the rate kept, every objective met
  objective_broken, // the rate kept, an objective not met
  server_behind,    // the rate not kept, and the tool kept its schedule
  tool_limit,       // a step that did not hold, with the tool's own delay
                    // a fair share of the budget: its figures say nothing
                    // of the server
  failed,           // a byte wrong, a connection lost: the search ends
};

const char *verdict_text(step_verdict v);
const char *verdict_key(step_verdict v); // for --json

// The verdict of a step. A step holds when it kept the asked rate (within
// half the resolution, and two messages) and every objective was met: its
// latencies are counted from each message's due time, so the tool's own
// delays only make a step that held look worse, and it stands. One that
// did not hold is put down to the tool when it used nearly a whole
// processor, or when it was late (sending, or reading where arrivals are
// known) by more than a quarter of the tightest bound at its p99 and no
// objective was broken by more than that delay could add. why: what broke
// ("p99 2.40 ms"), empty when it held.
step_verdict judge_step(const std::vector<objective> &objectives,
                        const step_figures &f,
                        const latency_histogram &latencies, double resolution,
                        std::string &why);

// Enough connections for the rate at the latency w (microseconds), four
// times over (Little's law: a connection has one message in flight), so
// that a latency up to four times the one seen still keeps the rate; at
// most 10,000, the most a step opens on its own reckoning.
int connections_for(double rate, double w_us);

// Which rate to ask next: up geometrically from the start by factor until
// a step breaks (down, if the first one does), then the bracket between
// the last rate that held and the first that broke halved (geometrically)
// until the two are within the resolution. Rates are whole messages a
// second, from 1 to most.
class capacity_search {
public:
  capacity_search(double start, double most, double factor, double resolution);
  // The next rate to ask; 0 when the search is over.
  double next() const { return next_; }
  void record(double asked, bool held);
  double held() const { return held_; }   // the highest that held; 0: none
  double broke() const { return broke_; } // the lowest that broke; 0: none
  // The most steps a search from start to most can take.
  static int most_steps(double start, double most, double factor,
                        double resolution);

private:
  double most_, factor_, resolution_;
  double next_, held_ = 0, broke_ = 0;
};

#endif
