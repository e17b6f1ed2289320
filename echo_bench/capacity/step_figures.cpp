#include "capacity/step_figures.h"

#include <algorithm>
#include <cstdio>

#include "measure/bench_report.h"
#include "measure/json_text.h"

step_figures figures_of(double asked, const run_outcome &r) {
  step_figures f;
  f.asked = asked;
  f.seconds = r.figures.seconds;
  f.achieved = f.seconds > 0 ? (double)r.latencies.count() / f.seconds : 0;
  // The tool's own delay, sending and (where arrivals are known) reading.
  f.tool_delay_us =
      std::max(r.lateness.at_percentile(99), r.figures.receive_lag_p99_us);
  f.arrivals_known = r.figures.arrival_times;
  // Nearly a whole processor each: merged, the processes' times add up,
  // and tool_saturated shares them out.
  f.saturated = tool_saturated(r.figures);
  f.errors = r.figures.errors;
  return f;
}

std::string objective_percentiles_json(const std::vector<objective> &objectives,
                                       const latency_histogram &l) {
  std::string j;
  std::vector<std::string> said = {"p50_us", "p99_us", "p999_us"};
  for (const objective &o : objectives) {
    char percent[32];
    (void)std::snprintf(percent, sizeof percent, "%g", o.percentile);
    std::string key = std::string("p") + percent + "_us";
    key.erase(std::remove(key.begin(), key.end(), '.'), key.end());
    if (std::find(said.begin(), said.end(), key) != said.end()) {
      continue;
    }
    said.push_back(key);
    j += ", \"" + key +
         "\": " + json_figure(l.at_percentile(o.percentile), l.count() > 0);
  }
  return j;
}
