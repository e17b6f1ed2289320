#include "capacity/capacity_command.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capacity/capacity_search.h"
#include "hlog/hlog_writer.h"
#include "measure/bench_report.h"
#include "measure/json_text.h"
#include "options/bench_options.h"
#include "options/exit_status.h"
#include "platform/bench_platform.h"
#include "run/bench_run.h"

const char CAPACITY_USAGE[] =
    "usage: echo_bench capacity --objective pP<=BOUND [--objective ...]\n"
    "         [--resolution PERCENT] [--start N] [--most N] [--hlog PREFIX]\n"
    "         [--json] [options]\n"
    "Finds how many messages a second the server echoes while every\n"
    "objective holds (p99<=2ms, p99.9<=10ms; us, ms or s) and the asked\n"
    "rate is kept: open-loop steps from a short closed-loop probe, up by\n"
    "twice each until one breaks, then halving the bracket to the\n"
    "resolution (2 %), every byte verified. Each step is --warmup (0.5)\n"
    "and --seconds (1) long; --connections fixes the connections (default:\n"
    "enough for the rate at the latencies seen, by Little's law). --hlog\n"
    "PREFIX writes each step's interval log to PREFIX-NN.hlog. Other\n"
    "options as for a run (--host, --port, --size, --timeout, --payload).\n";

namespace {

struct search_options {
  options run;
  std::vector<objective> objectives;
  double resolution = 0.02;
  double start = 0; // 0: from the probe
  double most = (double)MAX_RATE;
  bool connections_asked = false;
  std::string hlog_prefix;
};

bool whole(const std::string &text, double low, double high, double &value) {
  if (text.empty() ||
      text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 9) {
    return false;
  }
  value = std::strtod(text.c_str(), nullptr);
  return value >= low && value <= high;
}

// The search's own options, read by the run's reader beside the run's.
bool read_objective_option(const std::string &value, void *settings,
                           std::string &why) {
  objective o;
  if (!read_objective(value, o, why)) {
    why = "--objective: " + why;
    return false;
  }
  static_cast<search_options *>(settings)->objectives.push_back(o);
  return true;
}

bool read_resolution(const std::string &value, void *settings,
                     std::string &why) {
  double number = 0;
  if (!whole(value, 1, 50, number)) {
    why = "--resolution: '" + value + "' is not a whole percent from 1 to 50";
    return false;
  }
  static_cast<search_options *>(settings)->resolution = number / 100;
  return true;
}

bool read_rate(const char *name, const std::string &value, double &rate,
               std::string &why) {
  if (!whole(value, 1, (double)MAX_RATE, rate)) {
    why = std::string(name) + ": '" + value +
          "' is not a whole number from 1 to " + std::to_string(MAX_RATE);
    return false;
  }
  return true;
}

bool read_start(const std::string &value, void *settings, std::string &why) {
  return read_rate("--start", value,
                   static_cast<search_options *>(settings)->start, why);
}

bool read_most(const std::string &value, void *settings, std::string &why) {
  return read_rate("--most", value,
                   static_cast<search_options *>(settings)->most, why);
}

// A prefix of the steps' files, where a run's --hlog is one file.
bool read_hlog_prefix(const std::string &value, void *settings,
                      std::string &why) {
  if (value.empty() || value == "-") {
    why = "--hlog: '" + value + "' is not a prefix of file names";
    return false;
  }
  static_cast<search_options *>(settings)->hlog_prefix = value;
  return true;
}

const command_option SEARCH_OPTIONS[] = {
    {"--objective", read_objective_option},
    {"--resolution", read_resolution},
    {"--start", read_start},
    {"--most", read_most},
    {"--hlog", read_hlog_prefix},
};
// What the search sets itself, or has no use for.
const char *const SET_BY_THE_SEARCH[] = {"--rate", "--mode", "--interval",
                                         "--histogram"};

parse_result parse(int argc, const char *const *argv, search_options &s,
                   std::string &error) {
  s.run.seconds = 1;
  command_options search;
  search.own = SEARCH_OPTIONS;
  search.own_count = sizeof SEARCH_OPTIONS / sizeof SEARCH_OPTIONS[0];
  search.settings = &s;
  search.refused = SET_BY_THE_SEARCH;
  search.refused_count = sizeof SET_BY_THE_SEARCH / sizeof SET_BY_THE_SEARCH[0];
  search.refusal = "the search sets it itself, or has no use for it";
  const parse_result read = parse_options(argc, argv, s.run, error, search);
  if (read != parse_result::run) {
    return read;
  }
  s.connections_asked = std::find_if(argv, argv + argc, [](const char *word) {
                          return std::strcmp(word, "--connections") == 0;
                        }) != argv + argc;
  if (s.objectives.empty()) {
    error = "a capacity search needs an objective: --objective p99<=2ms, say";
    return parse_result::bad;
  }
  return parse_result::run;
}

std::string rate_text(double rate) {
  char text[32];
  (void)std::snprintf(text, sizeof text, "%.0f/s", rate);
  return text;
}

// One step as it ended.
struct step {
  int number = 0;
  double asked = 0;
  int connections = 0;
  run_outcome outcome;
  step_figures figures;
  step_verdict verdict = step_verdict::held;
  std::string why, hlog;
};

void print_step(const search_options &s, const step &st) {
  const latency_histogram &l = st.outcome.latencies;
  const bool timed = l.count() > 0;
  const bool late = st.outcome.lateness.count() > 0;
  if (s.run.json) {
    std::string j = "{\"step\": " + std::to_string(st.number);
    j += ", \"asked\": " + json_figure(st.asked, true, "%.0f");
    j += ", \"connections\": " + std::to_string(st.connections);
    j += ", \"achieved\": " + json_figure(st.figures.achieved, true);
    j += ", \"p50_us\": " + json_figure(l.at_percentile(50), timed);
    j += ", \"p99_us\": " + json_figure(l.at_percentile(99), timed);
    j += ", \"p999_us\": " + json_figure(l.at_percentile(99.9), timed);
    j += ", \"max_us\": " + json_figure(l.max(), timed);
    j += ", \"schedule_late_p99_us\": " +
         json_figure(st.outcome.lateness.at_percentile(99), late);
    j += ", \"receive_lag_p99_us\": " +
         json_figure(st.outcome.figures.receive_lag_p99_us,
                     st.outcome.figures.receive_lag_p99_us >= 0);
    j += ", \"tool_delay_p99_us\": " +
         json_figure(st.figures.tool_delay_us, late);
    j += std::string(", \"verdict\": \"") + verdict_key(st.verdict) + "\"";
    j += ", \"broke\": " +
         (st.why.empty() ? std::string("null") : json_text(st.why));
    j += ", \"failure\": " + (st.outcome.figures.errors == 0
                                  ? std::string("null")
                                  : json_text(st.outcome.figures.first_error));
    j += ", \"hlog\": " +
         (st.hlog.empty() ? std::string("null") : json_text(st.hlog));
    std::printf("%s}\n", j.c_str());
  } else {
    const auto at = [&](double p) {
      return timed ? readable_latency(l.at_percentile(p)) : std::string("-");
    };
    std::printf(
        "step %d: asked %s, %d connection%s: achieved %s, p50 %s, "
        "p99 %s, p99.9 %s, max %s, sent late p99 %s%s: %s%s%s\n",
        st.number, rate_text(st.asked).c_str(), st.connections,
        st.connections == 1 ? "" : "s", rate_text(st.figures.achieved).c_str(),
        at(50).c_str(), at(99).c_str(), at(99.9).c_str(),
        timed ? readable_latency(l.max()).c_str() : "-",
        late ? readable_latency(st.outcome.lateness.at_percentile(99)).c_str()
             : "-",
        st.outcome.figures.receive_lag_p99_us >= 0
            ? (", read late p99 " +
               readable_latency(st.outcome.figures.receive_lag_p99_us))
                  .c_str()
            : "",
        verdict_text(st.verdict), st.why.empty() ? "" : ": ", st.why.c_str());
  }
  (void)std::fflush(stdout);
}

// The figures the verdict weighs, from a run.
step_figures figures_of(double asked, const run_outcome &r) {
  step_figures f;
  f.asked = asked;
  f.seconds = r.figures.seconds;
  f.achieved = f.seconds > 0 ? (double)r.latencies.count() / f.seconds : 0;
  // The tool's own delay, sending and (where arrivals are known) reading.
  f.tool_delay_us =
      std::max(r.lateness.at_percentile(99), r.figures.receive_lag_p99_us);
  f.saturated = tool_saturated(r.figures);
  f.errors = r.figures.errors;
  return f;
}

class search_run {
public:
  explicit search_run(const search_options &s) : s_(s) {}

  int run() {
    double tightest = INFINITY, widest = 0;
    for (const objective &o : s_.objectives) {
      tightest = std::min(tightest, o.bound_us);
      widest = std::max(widest, o.bound_us);
    }
    // Without a probe no latency has been seen: a quarter of the widest
    // bound, until a step has held.
    w_us_ = widest / 4;
    double start = s_.start;
    if (start == 0) {
      int status = 0;
      start = probe(status);
      if (status != 0) {
        return status;
      }
    }
    start = std::min(start, s_.most);
    capacity_search search(start, s_.most, 2, s_.resolution);
    announce(start);
    bool retried = false;
    step last_broken;
    while (search.next() > 0) {
      step st;
      if (!run_step(search.next(), st)) {
        return SET_UP_FAILED;
      }
      print_step(s_, st);
      if (st.verdict == step_verdict::failed) {
        answer_failed("at " + rate_text(st.asked),
                      st.outcome.figures.first_error);
        return VERIFICATION_FAILED;
      }
      if (st.verdict == step_verdict::tool_limit) {
        // Once more: a machine busy for a moment is not the tool's limit.
        if (!retried) {
          retried = true;
          continue;
        }
        answer_tool(search, st);
        return PASSED;
      }
      const bool held = st.verdict == step_verdict::held;
      if (held) {
        const double p999 = st.outcome.latencies.at_percentile(99.9);
        w_us_ = std::max(w_us_, p999);
      } else if (search.broke() == 0 || st.asked < search.broke()) {
        last_broken = st;
      }
      search.record(st.asked, held);
    }
    answer(search, last_broken);
    return PASSED;
  }

private:
  // A short closed loop on one connection: a start below what the server
  // does on its own, one message at a time.
  double probe(int &status) {
    options o = s_.run;
    o.rate = 0;
    o.connections = 1;
    o.seconds = std::min(o.seconds, 0.5);
    o.warmup = std::min(o.warmup, 0.2);
    const run_outcome r = run_once(o, nullptr);
    status = r.status == PASSED                ? PASSED
             : r.status == VERIFICATION_FAILED ? VERIFICATION_FAILED
                                               : SET_UP_FAILED;
    const double rate = r.figures.seconds > 0
                            ? (double)r.latencies.count() / r.figures.seconds
                            : 0;
    if (s_.run.json) {
      std::printf(
          "{\"probe\": \"closed loop\", \"connections\": 1, "
          "\"achieved\": %s, \"p99_us\": %s, \"failure\": %s}\n",
          json_figure(rate, true).c_str(),
          json_figure(r.latencies.at_percentile(99), r.latencies.count() > 0)
              .c_str(),
          r.figures.errors == 0 ? "null"
                                : json_text(r.figures.first_error).c_str());
    } else {
      std::printf("probe: closed loop, 1 connection: %s, p99 %s\n",
                  rate_text(rate).c_str(),
                  readable_latency(r.latencies.at_percentile(99)).c_str());
    }
    if (status == VERIFICATION_FAILED) {
      answer_failed("in the closed-loop probe", r.figures.first_error);
    }
    if (r.latencies.count() > 0) {
      w_us_ = r.latencies.at_percentile(99.9);
    }
    return std::max(1.0, std::floor(rate / 2));
  }

  // What the search will do and how long it can take, before it starts.
  void announce(double start) {
    const int steps =
        capacity_search::most_steps(start, s_.most, 2, s_.resolution) + 1;
    const double each = s_.run.warmup + s_.run.seconds;
    std::string objectives;
    for (const objective &o : s_.objectives) {
      objectives += (objectives.empty() ? "" : ", ") + o.text;
    }
    if (s_.run.json) {
      std::string list;
      for (const objective &o : s_.objectives) {
        list += (list.empty() ? "" : ", ") + json_text(o.text);
      }
      std::printf("{\"search\": {\"objectives\": [%s], \"start\": %.0f, "
                  "\"most\": %.0f, \"resolution\": %g, \"most_steps\": %d, "
                  "\"step_s\": %.3f, \"most_s\": %.1f, \"drain_s\": %g}}\n",
                  list.c_str(), start, s_.most, s_.resolution, steps, each,
                  steps * each, s_.run.timeout);
    } else {
      std::printf(
          "capacity search: %s, the asked rate kept; from %s up by twice, "
          "to %s at most, then halving the bracket to %g %%: at most %d "
          "steps of %g s (%g s warm-up, %g s measured), %.0f s, and each "
          "step's last echoes waited for up to %g s (--timeout)\n",
          objectives.c_str(), rate_text(start).c_str(),
          rate_text(s_.most).c_str(), s_.resolution * 100, steps, each,
          s_.run.warmup, s_.run.seconds, steps * each, s_.run.timeout);
    }
    (void)std::fflush(stdout);
  }

  bool run_step(double rate, step &st) {
    st.number = ++steps_;
    st.asked = rate;
    options o = s_.run;
    o.rate = (unsigned long long)rate;
    st.connections =
        s_.connections_asked ? o.connections : connections_for(rate, w_us_);
    o.connections = st.connections;
    FILE *hlog = nullptr;
    if (!s_.hlog_prefix.empty()) {
      char name[16];
      (void)std::snprintf(name, sizeof name, "-%02d.hlog", st.number);
      st.hlog = s_.hlog_prefix + name;
      o.hlog = st.hlog;
      if (!open_hlog(st.hlog, hlog)) {
        return false;
      }
    }
    st.outcome = run_once(o, hlog);
    if (hlog != nullptr && !close_hlog(st.hlog, hlog)) {
      return false;
    }
    if (st.outcome.status == SET_UP_FAILED) {
      return false;
    }
    st.figures = figures_of(rate, st.outcome);
    st.verdict = judge_step(s_.objectives, st.figures, st.outcome.latencies,
                            s_.resolution, st.why);
    return true;
  }

  void answer_text(const std::string &text) {
    if (!s_.run.json) {
      std::printf("%s\n", text.c_str());
    }
  }

  void answer_json(const capacity_search &search, const char *limit,
                   const std::string &broke, const std::string &failure,
                   bool found) {
    if (!s_.run.json) {
      return;
    }
    std::printf(
        "{\"answer\": \"%s\", \"capacity\": %s, \"held\": %s, \"broke_at\": "
        "%s, \"broke\": %s, \"steps\": %d, \"failure\": %s}\n",
        limit, json_figure(search.held(), found, "%.0f").c_str(),
        json_figure(search.held(), search.held() > 0, "%.0f").c_str(),
        json_figure(search.broke(), search.broke() > 0, "%.0f").c_str(),
        broke.empty() ? "null" : json_text(broke).c_str(), steps_,
        failure.empty() ? "null" : json_text(failure).c_str());
  }

  void answer(const capacity_search &search, const step &broken) {
    if (search.held() == 0) {
      answer_text("capacity: none: the server did not hold " +
                  rate_text(std::max(1.0, search.broke())) + " (" + broken.why +
                  ")");
      answer_json(search, "none", broken.why, "", false);
    } else if (search.broke() == 0) {
      answer_text("capacity: at least " + rate_text(search.held()) +
                  ": it held the most asked (--most)");
      answer_json(search, "most", "", "", true);
    } else {
      answer_text("capacity: " + rate_text(search.held()) + " (held " +
                  rate_text(search.held()) + ", broke at " +
                  rate_text(search.broke()) + ": " + broken.why + ")");
      answer_json(search, "server", broken.why, "", true);
    }
  }

  void answer_tool(const capacity_search &search, const step &st) {
    const std::string held =
        search.held() > 0 ? "; the server held " + rate_text(search.held())
                          : "";
    answer_text("capacity: not found: echo_bench was the limit at " +
                rate_text(st.asked) + " (" + st.why + ", its own delay p99 " +
                readable_latency(st.figures.tool_delay_us) + ")" + held +
                ". Give it a processor of its own, or run several "
                "echo_bench processes or machines, each with a share of the "
                "rate, and merge their logs (echo_bench merge)");
    answer_json(search, "tool", st.why, "", false);
  }

  void answer_failed(const std::string &where, const std::string &failure) {
    answer_text("capacity: not found: verification failed " + where + ": " +
                failure);
    const capacity_search none(1, 1, 2, s_.resolution);
    answer_json(none, "failed", "", failure, false);
  }

  const search_options &s_;
  double w_us_ = 0; // the latency the connections are counted for: the
                    // highest p99.9 of the probe and the steps that held
  int steps_ = 0;
};

} // namespace

int capacity_command(int argc, const char *const *argv) {
  // The program's name first, then this command's words.
  argc--;
  argv++;
  search_options s;
  std::string error;
  switch (parse(argc, argv, s, error)) {
  case parse_result::help:
    (void)std::fputs(CAPACITY_USAGE, stdout);
    return PASSED;
  case parse_result::bad:
    (void)std::fprintf(stderr, "echo_bench capacity: %s\n\n%s", error.c_str(),
                       CAPACITY_USAGE);
    return SET_UP_FAILED;
  case parse_result::run:
    break;
  }
  std::string why;
  if (!start_sockets(why)) {
    (void)std::fprintf(stderr, "echo_bench: %s\n", why.c_str());
    return SET_UP_FAILED;
  }
  search_run search(s);
  const int status = search.run();
  stop_sockets();
  return status;
}
