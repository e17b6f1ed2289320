// What a step's run says to the search: the figures its verdict weighs,
// and its latency at each objective's own percentile, for its JSON line.
#ifndef BENCH_STEP_FIGURES_H
#define BENCH_STEP_FIGURES_H

#include <string>
#include <vector>

#include "capacity/capacity_search.h"
#include "run/bench_run.h"

// The figures the verdict weighs (judge_step), from a step's run at asked
// messages a second, in one process or merged from several.
step_figures figures_of(double asked, const run_outcome &r);

// Each percentile an objective names other than p50, p99 and p99.9 (which
// every step line has), as a field of its own (", \"p95_us\": 812.0";
// p99.99 is "p9999_us"): null where nothing was timed.
std::string objective_percentiles_json(const std::vector<objective> &objectives,
                                       const latency_histogram &l);

#endif
