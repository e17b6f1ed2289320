#include "capacity/capacity_search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "verify/connect_verdict.h"
#include "verify/echo_verdict.h"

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
  case step_verdict::not_connected:
    return "a connection was not made";
  case step_verdict::tool_limit:
    return "the tool was the limit";
  case step_verdict::connection_limit:
    return "the server's connection limit";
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
  case step_verdict::not_connected:
    return "not_connected";
  case step_verdict::tool_limit:
    return "tool_limit";
  case step_verdict::connection_limit:
    return "connection_limit";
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
  // One that used a whole processor may still have kept to it: a step's
  // wake-ups alone can take that at a high rate. Where the echoes'
  // arrivals are known, its delays are all it added; where they are not,
  // a tool that busy reads late by what cannot be told.
  const bool behind = f.tool_delay_us > tightest / 4;
  if ((f.saturated && !(f.arrivals_known && the_servers)) ||
      (!the_servers && behind)) {
    return step_verdict::tool_limit;
  }
  return kept ? step_verdict::objective_broken : step_verdict::server_behind;
}

run_failure failure_of(const std::string &first_error, double timeout,
                       double connect_timeout, int &number) {
  number = 0;
  // "connection 64 to 127.0.0.1:9001: " and the verdict (verify/), with
  // the warm-up's tail where it came then.
  static const char CONNECTION[] = "connection ";
  if (first_error.compare(0, sizeof CONNECTION - 1, CONNECTION) != 0) {
    return run_failure::other;
  }
  char *end = nullptr;
  const long n =
      std::strtol(first_error.c_str() + sizeof CONNECTION - 1, &end, 10);
  const size_t to = (size_t)(end - first_error.c_str());
  const size_t colon = first_error.find(": ", to);
  if (n < 1 || n > 1000000000 || first_error.compare(to, 4, " to ") != 0 ||
      colon == std::string::npos) {
    return run_failure::other;
  }
  std::string verdict = first_error.substr(colon + 2);
  if (said_in_the_warmup(verdict)) {
    verdict.resize(verdict.size() - in_the_warmup("").size());
  }
  if (verdict == connect_verdict(CONNECTING, connect_timeout, "")) {
    number = (int)n;
    return run_failure::connect_timed_out;
  }
  // Closed or reset before it echoed anything, or with nothing asked of
  // it yet; left unaccepted in a queue; refused outright.
  std::vector<std::string> away;
  for (const bool reset : {false, true}) {
    away.push_back(ended_verdict(reset, false, true));
    away.push_back(ended_verdict(reset, false, false));
  }
  away.push_back(stall_verdict(timeout, 0, false));
  away.push_back(stall_verdict(timeout, 1, false));
  static const char REFUSED[] = "cannot connect: refused after ";
  if (std::find(away.begin(), away.end(), verdict) != away.end() ||
      verdict.compare(0, sizeof REFUSED - 1, REFUSED) == 0) {
    number = (int)n;
    return run_failure::turned_away;
  }
  return run_failure::other;
}

bool delayed_acks_broke(const std::vector<objective> &objectives,
                        double share) {
  double tail = 0.5;
  for (const objective &o : objectives) {
    tail = std::min(tail, 1 - o.percentile / 100);
  }
  return share > tail;
}

int connections_for(double rate, const std::vector<objective> &objectives) {
  double widest = 0;
  for (const objective &o : objectives) {
    widest = std::max(widest, o.bound_us);
  }
  const double most = 10000;
  return (int)std::min(most, std::ceil(rate * widest / 1e6 * 2) + 1);
}

standing standing_of(const rate_tries &t) {
  if (t.held >= 2 && t.held > t.broke) {
    return standing::held;
  }
  if (t.broke >= 2 && t.broke > t.held) {
    return standing::broke;
  }
  if (t.tool >= 2 && t.held == 0) {
    return standing::tool;
  }
  if (t.tries() >= 3) {
    // One of each, or a hold beside two of the tool's: not a rate the
    // server was seen to hold.
    return t.tool >= 2 ? standing::tool : standing::broke;
  }
  return t.tries() == 1 && t.held == 1 ? standing::held_once : standing::open;
}

bool the_tools(const rate_tries &t) { return t.tool > t.broke; }

const char *answer_key(search_answer::kind_t k) {
  switch (k) {
  case search_answer::server:
    return "server";
  case search_answer::tool:
    return "tool";
  case search_answer::most:
    return "most";
  case search_answer::none:
    return "none";
  case search_answer::contradicted:
    return "contradicted";
  case search_answer::unsettled:
    return "unsettled";
  case search_answer::set_up:
    return "set_up";
  case search_answer::failed:
    break;
  }
  return "failed";
}

namespace {

// "step 3", "steps 12, 13".
std::string steps_text(const std::vector<int> &steps) {
  std::string text = steps.size() == 1 ? "step " : "steps ";
  for (size_t i = 0; i < steps.size(); i++) {
    text += (i == 0 ? "" : ", ") + std::to_string(steps[i]);
  }
  return text;
}

} // namespace

capacity_search::capacity_search(const search_setup &setup)
    : capacity_search(setup, 0) {
  budget_ =
      most_steps(setup_.start, setup_.most, setup_.factor, setup_.resolution);
}

capacity_search::capacity_search(const search_setup &setup, int budget)
    : setup_(setup), budget_(budget) {
  setup_.most = std::max(1.0, std::round(setup_.most));
  setup_.start = std::min(std::max(1.0, std::round(setup_.start)), setup_.most);
  setup_.processes = std::max(1, setup_.processes);
  next_ = setup_.start;
}

int capacity_search::connections_at(double rate) const {
  int c = setup_.connections != 0 ? setup_.connections
                                  : connections_for(rate, setup_.objectives);
  if (setup_.connections == 0 && limit_ > 0) {
    c = std::min(c, limit_);
  }
  return std::max(c, 1);
}

bool capacity_search::next(step_plan &plan) {
  if (done_) {
    return false;
  }
  if (steps_ >= budget_) {
    // The steps it said it would take at most are taken.
    done_ = true;
    over_ = search_answer::unsettled;
    return false;
  }
  plan.number = steps_ + 1;
  plan.rate = next_;
  plan.connections = connections_at(next_);
  // Each process needs a connection and a message a second at least.
  plan.processes =
      std::max(1, std::min({setup_.processes, plan.connections, (int)next_}));
  const auto t = tries_.find(next_);
  plan.attempt = t == tries_.end() ? 1 : t->second.tries() + 1;
  plan.served = served_;
  plan.pause_first = turned_away_ > 0;
  return true;
}

void capacity_search::stop(bool set_up_failed, const std::string &failure) {
  done_ = true;
  over_ = set_up_failed ? search_answer::set_up : search_answer::failed;
  failure_ = failure;
}

void capacity_search::record(const step_plan &plan, const step_result &r) {
  steps_++;
  nagle_ |= r.nagle;
  if (r.verdict == step_verdict::failed) {
    stop(false, r.why);
    return;
  }
  // A step after one that was turned away may find the server's places
  // still held by that step's connections (their closes not yet seen
  // there): one turned away below the connections served before is run
  // again after a pause; turned away so once more, the server keeps no
  // more than that now, and the steps after keep to it.
  const int turned_before = turned_away_;
  turned_away_ = 0;
  if (r.verdict == step_verdict::connection_limit) {
    // The first connection turned away, or the connections fixed: not a
    // limit the search can keep under.
    if (setup_.connections != 0 || r.kept < 1) {
      limit_ = setup_.connections != 0 ? r.kept : limit_;
      stop(false, r.why);
      return;
    }
    if (r.kept >= served_ || turned_before > 0) {
      limit_ = limit_ == 0 ? r.kept : std::min(limit_, r.kept);
      served_ = std::min(served_, limit_);
    }
    turned_away_ = turned_before + 1;
    next_ = plan.rate;
    return;
  }
  // A connect unanswered before any step held is no break of a rate: the
  // server cannot be reached as asked.
  if (r.verdict == step_verdict::not_connected && highest_held() == 0) {
    if (turned_before > 0 && turned_before < 3 && limit_ > 0) {
      turned_away_ = turned_before + 1;
      next_ = plan.rate;
      return;
    }
    stop(true, r.why);
    return;
  }
  rate_tries &t = tries_[plan.rate];
  t.steps.push_back(plan.number);
  t.nagle |= r.nagle;
  switch (r.verdict) {
  case step_verdict::held:
    t.held++;
    break;
  case step_verdict::tool_limit:
    t.tool++;
    t.why = r.why;
    t.tool_delay_us = r.tool_delay_us;
    break;
  default:
    t.broke++;
    t.why = r.why;
    break;
  }
  if (r.verdict != step_verdict::not_connected) {
    served_ = std::max(served_, plan.connections);
  }
  last_ = plan.rate;
  settle();
}

double capacity_search::highest_held() const {
  double h = 0;
  for (const auto &[rate, t] : tries_) {
    const standing s = standing_of(t);
    if ((s == standing::held || s == standing::held_once) &&
        split_.count(rate) == 0) {
      h = std::max(h, rate);
    }
  }
  return h;
}

double capacity_search::top() const {
  for (const auto &[rate, t] : tries_) {
    const standing s = standing_of(t);
    if (s == standing::broke || s == standing::tool ||
        split_.count(rate) != 0) {
      return rate;
    }
  }
  return 0;
}

void capacity_search::settle() {
  const standing last = standing_of(tries_[last_]);
  if (last == standing::open) {
    next_ = last_;
    return;
  }
  // Broken twice where a rate factor times as high held: not the noise
  // of a rate near the server's limit, but a server that did not keep to
  // one capacity while it was measured.
  if (last == standing::broke) {
    for (const auto &[rate, t] : tries_) {
      if (rate >= last_ * setup_.factor && t.held > 0) {
        char text[160];
        (void)std::snprintf(text, sizeof text,
                            "%.0f/s broke %d of %d tries (%s), though %.0f/s "
                            "held %d of %d (%s)",
                            last_, tries_[last_].broke, tries_[last_].tries(),
                            steps_text(tries_[last_].steps).c_str(), rate,
                            t.held, t.tries(), steps_text(t.steps).c_str());
        done_ = true;
        over_ = search_answer::contradicted;
        failure_ = text;
        return;
      }
    }
  }
  aim();
}

void capacity_search::aim() {
  const double lo = highest_held();
  const double hi = top();
  // The answer is a rate that held every time it was run, three times: at
  // the edge a rate that holds about as often as not holds twice in a row
  // one time in four, and plain runs there would not confirm it. One that
  // broke in any of its tries bounds the bracket from above instead, and
  // the search goes on below it.
  const auto confirm = [&](double rate) {
    const rate_tries &t = tries_[rate];
    if (t.broke != 0 || t.tool != 0) {
      split_.insert(rate);
      aim();
      return;
    }
    if (t.held < ANSWER_TRIES) {
      next_ = rate;
      return;
    }
    done_ = true;
    over_ = hi == 0                 ? search_answer::most
            : the_tools(tries_[hi]) ? search_answer::tool
                                    : search_answer::server;
  };
  if (hi == 0) {
    if (lo >= setup_.most) {
      confirm(lo);
    } else {
      next_ = std::min(setup_.most, std::round(lo * setup_.factor));
    }
    return;
  }
  if (lo == 0) {
    if (hi <= 1) {
      done_ = true;
      over_ = search_answer::none;
    } else {
      next_ = std::max(1.0, std::floor(hi / setup_.factor));
    }
    return;
  }
  const double middle = std::round(std::sqrt(lo * hi));
  if (hi <= lo * (1 + setup_.resolution) || middle <= lo || middle >= hi) {
    confirm(lo);
  } else {
    next_ = middle;
  }
}

search_answer capacity_search::answer() const {
  search_answer a;
  a.kind = done_ ? over_ : search_answer::unsettled;
  a.steps = steps_;
  a.connection_limit = limit_;
  a.nagle = nagle_;
  a.failure = failure_;
  a.held = highest_held();
  a.broke_at = top();
  const auto at = [this](double rate) {
    const auto t = tries_.find(rate);
    return t == tries_.end() ? rate_tries() : t->second;
  };
  a.at_held = at(a.held);
  a.at_broke = at(a.broke_at);
  a.why = a.at_broke.why;
  if (a.kind == search_answer::server || a.kind == search_answer::most) {
    a.capacity = a.held;
  }
  return a;
}

namespace {

// The most steps a search takes from where s is, against a server whose
// capacity is somewhere in [low, high): it holds every rate up to it and
// breaks every rate above, but for one try, anywhere, that goes the other
// way while one is left. Each step's outcomes are those of every such
// server at once: the search's own rates decide how few there are.
int most_from(const capacity_search &s, double low, double high,
              bool contrary_left) {
  step_plan plan;
  capacity_search at = s;
  if (!at.next(plan)) {
    return at.answer().steps;
  }
  int most = 0;
  for (const bool held : {true, false}) {
    step_result r;
    r.verdict = held ? step_verdict::held : step_verdict::objective_broken;
    // The server's own outcome, where one of its capacities gives it.
    if (held ? high > plan.rate : low < plan.rate) {
      capacity_search then = at;
      then.record(plan, r);
      most =
          std::max(most, most_from(then, held ? std::max(low, plan.rate) : low,
                                   held ? high : std::min(high, plan.rate),
                                   contrary_left));
    }
    // The one try that went the other way.
    if (contrary_left && (held ? low < plan.rate : high > plan.rate)) {
      capacity_search then = at;
      then.record(plan, r);
      most = std::max(most, most_from(then, low, high, false));
    }
  }
  return most;
}

} // namespace

int capacity_search::most_steps(double start, double most, double factor,
                                double resolution) {
  // A few tenths of a second for the widest plans: worked out once each.
  static std::map<std::vector<double>, int> planned;
  const std::vector<double> key = {start, most, factor, resolution};
  const auto known = planned.find(key);
  if (known != planned.end()) {
    return known->second;
  }
  search_setup setup;
  setup.start = start;
  setup.most = most;
  setup.factor = factor;
  setup.resolution = resolution;
  const int steps =
      most_from(capacity_search(setup, std::numeric_limits<int>::max()), 0,
                INFINITY, true);
  planned[key] = steps;
  return steps;
}

search_answer run_search(const search_setup &setup, step_taker &taker) {
  capacity_search search(setup);
  step_plan plan;
  while (search.next(plan)) {
    step_result r;
    if (!taker.take(plan, r)) {
      search.stop(true, r.why);
      break;
    }
    search.record(plan, r);
  }
  return search.answer();
}
