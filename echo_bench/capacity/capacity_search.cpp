#include "capacity/capacity_search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

bool read_objective(const std::string &text, objective &o, std::string &why) {
  why = "'" + text +
        "' is not an objective: a percentile and a bound, as p99<=2ms, "
        "p99.9<=10ms or p50<=500us (us, ms or s)";
  const size_t le = text.find("<=");
  if (text.size() < 2 || text[0] != 'p' || le == std::string::npos) {
    return false;
  }
  const std::string percent = text.substr(1, le - 1);
  const std::string bound = text.substr(le + 2);
  const size_t unit = bound.find_first_not_of("0123456789.");
  if (percent.empty() || unit == 0 || unit == std::string::npos ||
      percent.find_first_not_of("0123456789.") != std::string::npos ||
      bound.find_first_not_of("0123456789.", 0) != unit) {
    return false;
  }
  const std::string suffix = bound.substr(unit);
  const double scale = suffix == "us"   ? 1
                       : suffix == "ms" ? 1e3
                       : suffix == "s"  ? 1e6
                                        : 0;
  char *end = nullptr;
  o.percentile = std::strtod(percent.c_str(), &end);
  if (*end != '\0' || !(o.percentile > 0 && o.percentile < 100)) {
    return false;
  }
  const std::string number = bound.substr(0, unit);
  o.bound_us = std::strtod(number.c_str(), &end) * scale;
  if (*end != '\0' || !(o.bound_us >= 1) || o.bound_us > 3.6e9) {
    return false;
  }
  o.text = "p" + percent + " <= " + number + " " + suffix;
  why.clear();
  return true;
}

std::string readable_latency(double us) {
  char text[32];
  if (us < 1000) {
    (void)std::snprintf(text, sizeof text, "%.0f us", us);
  } else if (us < 1e6) {
    (void)std::snprintf(text, sizeof text, "%.2f ms", us / 1e3);
  } else {
    (void)std::snprintf(text, sizeof text, "%.2f s", us / 1e6);
  }
  return text;
}

const char *verdict_text(step_verdict v) {
  switch (v) {
  case step_verdict::held:
    return "held";
  case step_verdict::objective_broken:
    return "objective broken";
  case step_verdict::server_behind:
    return "the server fell behind";
  case step_verdict::tool_limit:
    return "the tool was the limit";
  case step_verdict::failed:
    break;
  }
  return "verification failed";
}

const char *verdict_key(step_verdict v) {
  switch (v) {
  case step_verdict::held:
    return "held";
  case step_verdict::objective_broken:
    return "objective_broken";
  case step_verdict::server_behind:
    return "server_behind";
  case step_verdict::tool_limit:
    return "tool_limit";
  case step_verdict::failed:
    break;
  }
  return "failed";
}

step_verdict judge_step(const std::vector<objective> &objectives,
                        const step_figures &f,
                        const latency_histogram &latencies, double resolution,
                        std::string &why) {
  why.clear();
  if (f.errors != 0) {
    return step_verdict::failed;
  }
  const double asked = f.asked * f.seconds;
  const double kept_at_least = asked * (1 - resolution / 2) - 2;
  const bool kept = f.achieved * f.seconds >= kept_at_least;
  double tightest = INFINITY;
  // An objective broken by more than the tool's own delay could add: the
  // server's doing, whatever the tool did. A delay adds up to twice itself:
  // the messages due in it leave that late, all at once, and a server that
  // keeps the rate takes up to as long again to work through that burst.
  bool the_servers = false;
  for (const objective &o : objectives) {
    tightest = std::min(tightest, o.bound_us);
    const double seen = latencies.at_percentile(o.percentile);
    the_servers |=
        latencies.count() > 0 && seen - 2 * f.tool_delay_us > o.bound_us;
    if (latencies.count() == 0 || seen > o.bound_us) {
      if (why.empty()) {
        why = "p" + o.text.substr(1, o.text.find(' ') - 1) + " " +
              (latencies.count() == 0 ? std::string("not measured")
                                      : readable_latency(seen));
      }
    }
  }
  if (kept && why.empty()) {
    return step_verdict::held;
  }
  if (!kept) {
    char text[64];
    (void)std::snprintf(text, sizeof text, "%.0f/s of %.0f/s", f.achieved,
                        f.asked);
    why = why.empty() ? text : std::string(text) + ", " + why;
  }
  // A tool behind its own schedule sends late by as much: its delay says.
  if (f.saturated || (!the_servers && f.tool_delay_us > tightest / 4)) {
    return step_verdict::tool_limit;
  }
  return kept ? step_verdict::objective_broken : step_verdict::server_behind;
}

capacity_search::capacity_search(double start, double most, double factor,
                                 double resolution)
    : most_(most), factor_(factor), resolution_(resolution),
      next_(std::min(std::max(1.0, std::round(start)), most)) {}

void capacity_search::record(double asked, bool held) {
  if (held) {
    held_ = std::max(held_, asked);
  } else {
    broke_ = broke_ == 0 ? asked : std::min(broke_, asked);
  }
  if (broke_ == 0) {
    // Still going up; a server that held the most is done with.
    next_ = held_ >= most_ ? 0 : std::min(most_, std::round(held_ * factor_));
    return;
  }
  if (held_ == 0) {
    // The first step broke: down until one holds, or none can.
    next_ = broke_ <= 1 ? 0 : std::max(1.0, std::floor(broke_ / factor_));
    return;
  }
  const double middle = std::round(std::sqrt(held_ * broke_));
  next_ =
      broke_ <= held_ * (1 + resolution_) || middle <= held_ || middle >= broke_
          ? 0
          : middle;
}

int capacity_search::most_steps(double start, double most, double factor,
                                double resolution) {
  const double up =
      std::ceil(std::log(std::max(1.0, most / start)) / std::log(factor));
  const double down =
      std::ceil(std::log(std::max(1.0, start)) / std::log(factor));
  const double halvings =
      std::ceil(std::log2(std::log(factor) / std::log1p(resolution)));
  return (int)(std::max(up, down) + 1 + std::max(0.0, halvings));
}

int connections_for(double rate, double w_us) {
  const double most = 10000;
  return (int)std::min(most, std::ceil(rate * w_us / 1e6 * 4) + 1);
}
