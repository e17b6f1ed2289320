/*
 * Runs the capacity command: it reads the search's options beside a run's, takes a start rate from
 * --start or a short probe, and lets run_search choose the rates to try. search_run is the
 * step_taker the search calls back: take runs one planned step, in this process or in several
 * copies, judges it, prints its line and hands back the result. A step that could not be run makes
 * take return false; one stopped by a signal also sets stopped_, which run looks at before it
 * prints an answer. Results go out as text or, with --json, as one object a line.
 */
#include "capacity/capacity_command.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capacity/capacity_search.h"
#include "capacity/step_figures.h"
#include "hlog/hlog_writer.h"
#include "hlog/log_merge.h"
#include "measure/bench_report.h"
#include "measure/json_text.h"
#include "options/bench_options.h"
#include "options/exit_status.h"
#include "platform/bench_platform.h"
#include "processes/process_group.h"
#include "run/bench_run.h"
#include "verify/nagle_signature.h"

// The defaults quoted here are plain text: the 2 % is search_options::resolution and the 1 second
// is set in parse, so a change to either has to be made here as well.
const char CAPACITY_USAGE[] =
    "usage: echo_bench capacity --objective pP<=BOUND [--objective ...]\n"
    "         [--resolution PERCENT] [--start N] [--most N] [--hlog PREFIX]\n"
    "         [--json] [options]\n"
    "Finds how many messages a second the server echoes while every\n"
    "objective holds (p99<=2ms, p99.9<=10ms; us, ms or s) and the asked\n"
    "rate is kept: open-loop steps from a short closed-loop probe, up by\n"
    "twice each until a rate breaks, then halving the bracket to the\n"
    "resolution (2 %), every byte verified. A rate that breaks is run\n"
    "again: two tries alike settle a rate, three at most; the answer is a\n"
    "rate that held three tries of three.\n"
    "Each step is --warmup (0.5) and --seconds (1) long; its connections\n"
    "are the rate times the widest bound, twice over, plus one (Little's\n"
    "law), or --connections for every step; --processes N|auto runs each\n"
    "step in N copies. --hlog PREFIX writes each step's interval log to\n"
    "PREFIX-NN.hlog. Other options as for a run (--host, --port, --size,\n"
    "--timeout, --payload).\n";

namespace {

// What the command line asks of the search. The probe and the steps each work on a copy of run and
// change the copy. resolution is a fraction, so --resolution 5 is kept as 0.05. A start of 0 and
// an empty hlog_prefix both mean not asked, which is why their readers refuse those values.
struct search_options {
  options run;
  std::vector<objective> objectives;
  double resolution = 0.02;
  double start = 0; // 0: from the probe
  double most = (double)MAX_RATE;
  bool connections_asked = false;
  std::string hlog_prefix;
};

// Takes digits alone, at most nine of them, so a sign, a point, a space or an exponent such as 1e5
// is refused. The length limit holds whatever high is. value is written before the range is
// checked, so after a false it may hold a number out of range and must not be used.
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
  // settings is the search_options that parse put in search.settings. Appending makes a repeated
  // --objective add one more bound instead of replacing the one before.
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
  // The percent becomes the fraction the search works with: 5 gives 0.05. announce multiplies by
  // 100 again for its text.
  static_cast<search_options *>(settings)->resolution = number / 100;
  return true;
}

// The shared reader of --start and --most: rate is the field to fill, name only heads the message.
// Zero is refused, which leaves a start of 0 free to mean that the probe has to find one.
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
  // An empty prefix would read as no logs asked, since run_step opens a log only when hlog_prefix
  // is not empty.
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
  // Set before the words are read, so that a --seconds among them replaces it; set after
  // parse_options it would overwrite what was asked.
  s.run.seconds = 1;
  command_options search;
  search.own = SEARCH_OPTIONS;
  search.own_count = sizeof SEARCH_OPTIONS / sizeof SEARCH_OPTIONS[0];
  search.settings = &s;
  search.refused = SET_BY_THE_SEARCH;
  search.refused_count = sizeof SET_BY_THE_SEARCH / sizeof SET_BY_THE_SEARCH[0];
  search.refusal = "the search sets it itself, or has no use for it";
  const parse_result read = parse_options(argc, argv, s.run, error, search);
  // Help and bad options leave here, before the check for an objective, so that help can be had
  // without one.
  if (read != parse_result::run) {
    return read;
  }
  // The number in s.run.connections does not tell whether it was typed, so the words are searched
  // for the option itself. run passes the count to the search only when it was, and notes words
  // its advice by it.
  s.connections_asked = std::find_if(argv, argv + argc, [](const char *word) {
                          return std::strcmp(word, "--connections") == 0;
                        }) != argv + argc;
  if (s.objectives.empty()) {
    error = "a capacity search needs an objective: --objective p99<=2ms, say";
    return parse_result::bad;
  }
  return parse_result::run;
}

// Rounds to whole messages a second: 1234.6 reads as 1235/s.
std::string rate_text(double rate) {
  char text[32];
  (void)std::snprintf(text, sizeof text, "%.0f/s", rate);
  return text;
}

// Seventeen significant digits carry a double through text and back unchanged, so that a step's
// processes measure with the very values held here: 0.1 goes out as 0.10000000000000001.
std::string number_text(double value) {
  char text[40];
  (void)std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// A run's options as the words of its command line, for the processes of
// a step (process_group.h adds each one's share of the rate and the
// connections): what the search passes on to its runs.
std::vector<std::string> words_of(const options &o) {
  // Each option and its value are separate words, as on a command line. A step in one process gets
  // a copy of s.run, while one in several gets these words too, so an option that should reach
  // both kinds of step needs its place here.
  std::vector<std::string> w = {"--host",    o.host,
                                "--port",    std::to_string(o.port),
                                "--size",    std::to_string(o.size),
                                "--seconds", number_text(o.seconds),
                                "--warmup",  number_text(o.warmup),
                                "--timeout", number_text(o.timeout)};
  // From here on an option is named only when it was set: at zero or below it is left out, and the
  // process reading the words falls back on its own default.
  if (o.connect_timeout > 0) {
    w.insert(w.end(), {"--connect-timeout", number_text(o.connect_timeout)});
  }
  if (o.text) {
    w.insert(w.end(), {"--payload", "text"});
  }
  if (o.cpu_pid > 0) {
    w.insert(w.end(), {"--cpu-pid", std::to_string(o.cpu_pid)});
  }
  if (o.connect_rate > 0) {
    w.insert(w.end(), {"--connect-rate", std::to_string(o.connect_rate)});
  }
  if (o.align > 0) {
    w.insert(w.end(), {"--align", number_text(o.align)});
  }
  if (!o.arrival_times) {
    w.insert(w.end(), {"--arrival-times", "off"});
  }
  return w;
}

// One step as it ended.
struct step {
  // plan is filled in by take before anything runs; run_step fills in the rest.
  step_plan plan;
  run_outcome outcome;
  step_figures figures;
  // The initial held is not a finding: run_step sets a verdict on each path that returns true, and
  // on false nobody reads it.
  step_verdict verdict = step_verdict::held;
  int kept = 0; // connection_limit: the connections the server kept
  // why is the reason for a break, or for a step that could not be run. hlog is the name of the
  // step's log, empty without --hlog.
  std::string why, hlog;
};

// Whether the step's round trips show Nagle's algorithm: most waited for
// the delayed acknowledgement, or, in a step that did not hold, enough to
// break an objective.
bool nagle_seen(const search_options &s, const step &st) {
  // A positive delayed_ack_waits is enough alone, even in a step that held. The share counts only
  // in a step that did not hold, and a negative share is a figure that is absent, so it is kept
  // away from delayed_acks_broke.
  const run_figures &f = st.outcome.figures;
  return f.delayed_ack_waits > 0 ||
         (st.verdict != step_verdict::held && f.delayed_ack_share >= 0 &&
          delayed_acks_broke(s.objectives, f.delayed_ack_share));
}

// What a step's line says after its verdict: Nagle's algorithm, where its
// round trips show it.
std::string step_notes(const search_options &s, const step &st) {
  if (!nagle_seen(s, st)) {
    return "";
  }
  const run_figures &f = st.outcome.figures;
  // The stronger sign gets the fixed note. Past this point nagle_seen can only have been true by
  // the share, which is then zero or more and fit to print: 0.125 reads as 12.5 %.
  if (f.delayed_ack_waits > 0) {
    return std::string("; ") + NAGLE_NOTE;
  }
  char share[128];
  (void)std::snprintf(share, sizeof share,
                      "; %.1f %% of the round trips waited for the "
                      "client's delayed acknowledgement",
                      100 * f.delayed_ack_share);
  return std::string(share) +
         ": the server does not disable Nagle's algorithm (TCP_NODELAY)";
}

// Prints the step's one line, flushed at once so that a reader of a pipe can follow the search.
// The flags below guard figures a step may lack, having timed no round trip, recorded no lateness
// or failed before its measured time; those come out as null in JSON and as a dash in text.
void print_step(const search_options &s, const step &st) {
  const latency_histogram &l = st.outcome.latencies;
  const bool timed = l.count() > 0;
  const bool late = st.outcome.lateness.count() > 0;
  const bool measured = st.outcome.figures.seconds > 0;
  // Three values for JSON's null, true and false. A negative delayed_ack_waits gives null before
  // nagle_seen is asked, so an absent figure is not reported as a false.
  const int waits = st.outcome.figures.delayed_ack_waits < 0 ? -1
                    : nagle_seen(s, st)                      ? 1
                                                             : 0;
  if (s.run.json) {
    std::string j = "{\"step\": " + std::to_string(st.plan.number);
    j += ", \"asked\": " + json_figure(st.plan.rate, true, "%.0f");
    j += ", \"connections\": " + std::to_string(st.plan.connections);
    j += ", \"processes\": " + std::to_string(st.plan.processes);
    j += ", \"attempt\": " + std::to_string(st.plan.attempt);
    j += ", \"achieved\": " + json_figure(st.figures.achieved, measured);
    j += ", \"p50_us\": " + json_figure(l.at_percentile(50), timed);
    j += ", \"p99_us\": " + json_figure(l.at_percentile(99), timed);
    j += ", \"p999_us\": " + json_figure(l.at_percentile(99.9), timed);
    j += ", \"max_us\": " + json_figure(l.max(), timed);
    // What this returns has to be empty or begin with its own comma, as the fields around it do,
    // or the line would not be valid JSON.
    j += objective_percentiles_json(s.objectives, l);
    j += ", \"schedule_late_p99_us\": " +
         json_figure(st.outcome.lateness.at_percentile(99), late);
    j += ", \"receive_lag_p99_us\": " +
         json_figure(st.outcome.figures.receive_lag_p99_us,
                     st.outcome.figures.receive_lag_p99_us >= 0);
    j += ", \"tool_delay_p99_us\": " +
         json_figure(st.figures.tool_delay_us, late);
    j += std::string(", \"waits_for_delayed_ack\": ") + (waits < 0   ? "null"
                                                         : waits > 0 ? "true"
                                                                     : "false");
    j += ", \"delayed_ack_share\": " +
         json_figure(st.outcome.figures.delayed_ack_share,
                     st.outcome.figures.delayed_ack_share >= 0, "%.3f");
    j += std::string(", \"verdict\": \"") + verdict_key(st.verdict) + "\"";
    j += ", \"broke\": " +
         (st.why.empty() ? std::string("null") : json_text(st.why));
    // kept is set only by the connection_limit verdict; for the others its 0 would look like a
    // server that kept no connection, so null is written.
    j += ", \"connections_kept\": " +
         json_figure(st.kept, st.verdict == step_verdict::connection_limit,
                     "%.0f");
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
    // Builds the middle of the line piece by piece, for example "48 connections in 4 processes,
    // try 2"; a first try in one process is just "48 connections".
    std::string who = std::to_string(st.plan.connections) + " connection" +
                      (st.plan.connections == 1 ? "" : "s");
    if (st.plan.processes > 1) {
      who += " in " + std::to_string(st.plan.processes) + " processes";
    }
    if (st.plan.attempt > 1) {
      who += ", try " + std::to_string(st.plan.attempt);
    }
    // The strings made among the arguments live until printf returns, which keeps their c_str()
    // pointers good. Moved out into a const char * beforehand, such a pointer would dangle.
    std::printf(
        "step %d: asked %s, %s: achieved %s, p50 %s, "
        "p99 %s, p99.9 %s, max %s, sent late p99 %s%s: %s%s%s%s\n",
        st.plan.number, rate_text(st.plan.rate).c_str(), who.c_str(),
        measured ? rate_text(st.figures.achieved).c_str() : "-", at(50).c_str(),
        at(99).c_str(), at(99.9).c_str(),
        timed ? readable_latency(l.max()).c_str() : "-",
        late ? readable_latency(st.outcome.lateness.at_percentile(99)).c_str()
             : "-",
        st.outcome.figures.receive_lag_p99_us >= 0
            ? (", read late p99 " +
               readable_latency(st.outcome.figures.receive_lag_p99_us))
                  .c_str()
            : "",
        verdict_text(st.verdict), st.why.empty() ? "" : ": ", st.why.c_str(),
        step_notes(s, st).c_str());
  }
  (void)std::fflush(stdout);
}

std::string plural(int n, const char *one) {
  return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

// "held 2 of 3 tries" of a rate's.
std::string tries_text(int times, const rate_tries &t, const char *what) {
  return std::string(what) + " " + std::to_string(times) + " of " +
         std::to_string(t.tries()) + (t.tries() == 1 ? " try" : " tries");
}

// With any false there is no such rate and the value is null; otherwise it is an object such as
// {"held": 2, "tries": 3}. what goes in unescaped as the key, so callers pass fixed words.
std::string tries_json(const char *what, int times, const rate_tries &t,
                       bool any) {
  if (!any) {
    return "null";
  }
  return std::string("{\"") + what + "\": " + std::to_string(times) +
         ", \"tries\": " + std::to_string(t.tries()) + "}";
}

// Holds one search from start to answer: run starts it, and run_search calls take on the same
// object for its steps, so stopped_ carries a signal from take back to run. self and s are kept by
// pointer and reference and must outlive the object; words_ is made once, as the options do not
// change between steps.
class search_run : public step_taker {
public:
  search_run(const char *self, const search_options &s)
      : self_(self), s_(s), words_(words_of(s.run)) {}

  int run() {
    double start = s_.start;
    // Zero means that no --start was given. A probe that did not pass ends the command with its
    // status, as there is no rate to start from.
    if (start == 0) {
      int status = 0;
      start = probe(status);
      if (status != 0) {
        return status;
      }
    }
    search_setup setup;
    // Either source of the start can lie above --most: with a start of 5000 and a most of 2000 the
    // search begins at 2000.
    setup.start = std::min(start, s_.most);
    setup.most = s_.most;
    // announce and CAPACITY_USAGE both say "twice" in words, so a new factor has to be written
    // there too.
    setup.factor = 2;
    setup.resolution = s_.resolution;
    setup.objectives = s_.objectives;
    // Zero leaves the search to work out the connections for each rate; a typed --connections
    // holds for every step.
    setup.connections = s_.connections_asked ? s_.run.connections : 0;
    setup.processes = processes_asked(s_.run);
    announce(setup);
    const search_answer a = run_search(setup, *this);
    // Comes before the answer: a search cut short by a signal has settled nothing, so no answer is
    // printed and the status tells of the signal.
    if (stopped_ != 0) {
      return stopped_;
    }
    answer(setup, a);
    // The status says whether the bytes were verified and the steps could be run, not whether a
    // capacity was found: the answers tool, none, contradicted and unsettled end with PASSED as
    // well. A script that needs the capacity has to read the answer.
    return a.kind == search_answer::failed   ? VERIFICATION_FAILED
           : a.kind == search_answer::set_up ? SET_UP_FAILED
                                             : PASSED;
  }

  bool take(const step_plan &plan, step_result &r) override {
    step st;
    st.plan = plan;
    // Looked at before the pause and the step, so that a signal that came between two steps starts
    // no further load.
    if (stop_requested() != 0) {
      stopped_ = STOPPED_BY_SIGNAL + stop_requested();
      return false;
    }
    if (plan.pause_first) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // On false only the reason is handed back and the step gets no line of its own; the reason
    // turns up in the answer, if one is printed.
    if (!run_step(st)) {
      r.why = st.why;
      return false;
    }
    print_step(s_, st);
    r.verdict = st.verdict;
    r.why = st.why;
    r.tool_delay_us = st.figures.tool_delay_us;
    r.kept = st.kept;
    // The same test as for the step's line, so that the note on a step and the search's record of
    // it agree.
    r.nagle = nagle_seen(s_, st);
    return true;
  }

private:
  // A short closed loop on one connection: a start below what the server
  // does on its own, one message at a time.
  double probe(int &status) {
    // A rate of 0 makes the loop closed. The times are only ever shortened: with --seconds 1 and
    // --warmup 0.5 the probe warms up for 0.2 s and measures for 0.5 s, while a --seconds of 0.3
    // stays 0.3.
    options o = s_.run;
    o.rate = 0;
    o.connections = 1;
    o.seconds = std::min(o.seconds, 0.5);
    o.warmup = std::min(o.warmup, 0.2);
    const run_outcome r = run_once(o, nullptr);
    // Whatever is neither a pass nor a failed verification is folded into SET_UP_FAILED, so run
    // sees one of three statuses.
    status = r.status == PASSED                ? PASSED
             : r.status == VERIFICATION_FAILED ? VERIFICATION_FAILED
                                               : SET_UP_FAILED;
    // A probe that failed before its measured time measured nothing: no
    // rate, no latency.
    const bool measured = r.figures.seconds > 0;
    const bool timed = r.latencies.count() > 0;
    // Each latency recorded stands for one message echoed in the measured time: 600 of them in 0.5
    // s make 1200/s. The test on measured also keeps the division away from zero seconds.
    const double rate =
        measured ? (double)r.latencies.count() / r.figures.seconds : 0;
    if (s_.run.json) {
      std::printf("{\"probe\": \"closed loop\", \"connections\": 1, "
                  "\"achieved\": %s, \"p99_us\": %s, \"failure\": %s}\n",
                  json_figure(rate, measured).c_str(),
                  json_figure(r.latencies.at_percentile(99), timed).c_str(),
                  r.figures.errors == 0
                      ? "null"
                      : json_text(r.figures.first_error).c_str());
    } else {
      std::printf("probe: closed loop, 1 connection: %s, p99 %s\n",
                  measured ? rate_text(rate).c_str() : "-",
                  timed
                      ? readable_latency(r.latencies.at_percentile(99)).c_str()
                      : "-");
    }
    // run returns on this status without reaching answer, so the closing line has to be printed
    // here.
    if (status == VERIFICATION_FAILED) {
      answer_failed("in the closed-loop probe", r.figures.first_error);
    }
    // Half the probe's rate, whole and at least 1: 1200/s starts the search at 600/s, and a rate
    // of 1/s or of nothing at 1/s.
    return std::max(1.0, std::floor(rate / 2));
  }

  // What the search will do and how long it can take, before it starts.
  void announce(const search_setup &setup) {
    // Asked with the same four values the search is given, so that the count announced is the
    // bound for this very search.
    const int steps = capacity_search::most_steps(
        setup.start, setup.most, setup.factor, setup.resolution);
    // steps * each leaves out the waits for last echoes, which are named apart as the time-out for
    // each step: 20 steps of 1.5 s are announced as 30 s, and a slow drain adds to that.
    const double each = s_.run.warmup + s_.run.seconds;
    std::string objectives;
    for (const objective &o : s_.objectives) {
      objectives += (objectives.empty() ? "" : ", ") + o.text;
    }
    if (s_.run.json) {
      // The list is joined a second time because JSON needs each objective's text quoted and
      // escaped.
      std::string list;
      for (const objective &o : s_.objectives) {
        list += (list.empty() ? "" : ", ") + json_text(o.text);
      }
      std::printf("{\"search\": {\"objectives\": [%s], \"start\": %.0f, "
                  "\"most\": %.0f, \"resolution\": %g, \"processes\": %d, "
                  "\"most_steps\": %d, \"step_s\": %.3f, \"most_s\": %.1f, "
                  "\"drain_s\": %g}}\n",
                  list.c_str(), setup.start, setup.most, setup.resolution,
                  setup.processes, steps, each, steps * each, s_.run.timeout);
    } else {
      const std::string in = setup.processes > 1
                                 ? ", each step in " +
                                       std::to_string(setup.processes) +
                                       " processes"
                                 : "";
      std::printf(
          "capacity search: %s, the asked rate kept; from %s up by twice, "
          "to %s at most, then halving the bracket to %g %%, each break "
          "tried again and the answer held three times%s: at most %d steps of "
          "%g s (%g s "
          "warm-up, %g s measured), %.0f s, and each step's last echoes "
          "waited for up to %g s (--timeout)\n",
          objectives.c_str(), rate_text(setup.start).c_str(),
          rate_text(setup.most).c_str(), setup.resolution * 100, in.c_str(),
          steps, each, s_.run.warmup, s_.run.seconds, steps * each,
          s_.run.timeout);
    }
    (void)std::fflush(stdout);
  }

  // Runs st.plan; false when it could not be run (st.why: why).
  bool run_step(step &st) {
    const step_plan &plan = st.plan;
    // The plan's figures replace the user's in a copy, so no step changes what the next one starts
    // from. The cast drops a fraction of the rate: 1500.7 is asked as 1500. processes is 1 because
    // these options describe one process; how many to start is passed separately.
    options o = s_.run;
    o.rate = (unsigned long long)plan.rate;
    o.connections = plan.connections;
    o.processes = 1;
    FILE *hlog = nullptr;
    if (!s_.hlog_prefix.empty()) {
      // Step 7 with the prefix "run" writes run-07.hlog. The number is padded to two digits but
      // may grow: step 100 writes run-100.hlog.
      char name[16];
      (void)std::snprintf(name, sizeof name, "-%02d.hlog", plan.number);
      st.hlog = s_.hlog_prefix + name;
      o.hlog = st.hlog;
      // Opened before the step runs, so that a file that cannot be written costs no load on the
      // server.
      if (!open_hlog(st.hlog, hlog)) {
        st.why = "--hlog: '" + st.hlog + "' cannot be written";
        return false;
      }
    }
    if (plan.processes > 1) {
      merged_run m;
      // The log is already open here and goes along as hlog; with the name cleared, the options
      // passed beside it ask for no log of their own.
      o.hlog.clear();
      st.outcome.status =
          run_step_processes(self_, o, plan.processes, words_, hlog, m);
      st.outcome.figures = m.f;
      st.outcome.latencies = m.latencies;
      st.outcome.lateness = m.lateness;
      // A status above SET_UP_FAILED is a signal's, not a verdict on the step. Kept in stopped_,
      // it makes this method return false and becomes the status run returns.
      if (st.outcome.status > SET_UP_FAILED) {
        stopped_ = st.outcome.status;
      }
    } else {
      st.outcome = run_once(o, hlog);
    }
    // Closed before stopped_ is looked at, so that the log is finished even for a step that was
    // stopped. The result counts because buffered output can still fail to reach the disk at the
    // close.
    if (hlog != nullptr && !close_hlog(st.hlog, hlog)) {
      st.why = "--hlog: '" + st.hlog + "' cannot be written";
      return false;
    }
    if (stopped_ != 0) {
      return false;
    }
    st.figures = figures_of(plan.rate, st.outcome);
    int number = 0;
    // Sorts the failure by the text of its first error and the time-outs in force, and sets number
    // to the connection concerned, counted from 1. A step that passed is given other, which takes
    // it past both connection cases to judge_step.
    const run_failure failure =
        st.outcome.status == PASSED
            ? run_failure::other
            : failure_of(st.outcome.figures.first_error, o.timeout,
                         connect_timeout(o), number);
    // The connections before it were kept; in several processes, each
    // about as many. Past those a step has been served with, one turned
    // away or unanswered is the server's limit; within them, a connect
    // unanswered is this step's break.
    const int kept =
        std::min(plan.connections - 1, (number - 1) * plan.processes);
    // With served at 100, a connect unanswered after 60 kept is this step's break, while one after
    // 100 falls through to the connection limit below.
    if (failure == run_failure::connect_timed_out && kept < plan.served) {
      st.verdict = step_verdict::not_connected;
      st.why = st.outcome.figures.first_error;
      return true;
    }
    if (failure != run_failure::other) {
      st.verdict = step_verdict::connection_limit;
      st.kept = kept;
      const std::string &e = st.outcome.figures.first_error;
      // The verb is picked by the error's wording, so these two pieces must go on matching the
      // text that whoever writes first_error uses; an error that matches neither reads as "does
      // not accept".
      const bool closed = e.find(": the server closed") != std::string::npos ||
                          e.find(": the server reset") != std::string::npos;
      // In several processes only the first turned away is known: the
      // others are taken to have kept as many, which is near, not exact.
      const std::string each =
          plan.processes > 1 ? " (" + std::to_string(number - 1) +
                                   " in the process turned away first, of " +
                                   std::to_string(plan.processes) + ")"
                             : "";
      st.why = std::string("the server ") +
               (closed ? "closes" : "does not accept") + " connections past " +
               (each.empty() ? "" : "about ") + std::to_string(kept) + each +
               " (" + st.outcome.figures.first_error + ")";
      return true;
    }
    // Stands after the connection cases: a connection turned away under this same status is a
    // finding about the server, and would otherwise be taken for a step that could not be run.
    if (st.outcome.status == SET_UP_FAILED) {
      st.why = st.outcome.figures.first_error;
      return false;
    }
    // Writes its reason to st.why; for a failed verification that is replaced by the run's own
    // first error, which names what went wrong with the bytes.
    st.verdict = judge_step(s_.objectives, st.figures, st.outcome.latencies,
                            s_.resolution, st.why);
    if (st.verdict == step_verdict::failed) {
      st.why = st.outcome.figures.first_error;
    }
    return true;
  }

  // Silent with --json, so callers can pass their text either way and print their object
  // separately.
  void answer_text(const std::string &text) {
    if (!s_.run.json) {
      std::printf("%s\n", text.c_str());
    }
  }

  // What an answer adds: the server's connection limit, Nagle's
  // algorithm.
  std::string notes(const search_setup &setup, const search_answer &a) const {
    // Each part brings its own "; ", so the result can be put straight after a finished answer,
    // and is empty when neither applies. The limit is called "about" with several processes, where
    // run_step works it out from a single one of them.
    std::string n;
    if (a.connection_limit > 0) {
      n += "; the server closes or does not accept connections past " +
           std::string(setup.processes > 1 ? "about " : "") +
           std::to_string(a.connection_limit) +
           (s_.connections_asked ? ": ask fewer --connections"
                                 : ": the steps after kept to that many");
    }
    if (a.nagle) {
      n += std::string("; ") + NAGLE_NOTE;
    }
    return n;
  }

  // Builds the sentence for the kind of answer, then prints either that or the JSON object. A new
  // kind needs a case in the switch, or its text would be the notes alone.
  void answer(const search_setup &setup, const search_answer &a) {
    // The tool's own delay where it was the limit: at the rate it failed,
    // in the text and in JSON alike.
    const double tool_delay_us = a.at_broke.tool_delay_us;
    // When the tries at the breaking rate were the tool's, their count is taken from at_broke.tool
    // and labelled so, in text and JSON, and the server is not blamed for them.
    const bool tools = the_tools(a.at_broke);
    // Reads like "1200/s (held 3 of 3 tries)", and is empty when no rate was held; the cases below
    // test a.held before they use it.
    const std::string held =
        a.held > 0 ? rate_text(a.held) + " (" +
                         tries_text(a.at_held.held, a.at_held, "held") + ")"
                   : "";
    const std::string broke =
        a.broke_at > 0
            ? rate_text(a.broke_at) + " (" +
                  tries_text(tools ? a.at_broke.tool : a.at_broke.broke,
                             a.at_broke, tools ? "the tool's" : "broke") +
                  ")"
            : "";
    std::string text;
    switch (a.kind) {
    case search_answer::server:
      text = "capacity: " + rate_text(a.capacity) + " (held " +
             rate_text(a.held) + ", broke at " + rate_text(a.broke_at) + ": " +
             a.why + "; " + tries_text(a.at_held.held, a.at_held, "held") +
             ", " + tries_text(a.at_broke.broke, a.at_broke, "broke") + ")";
      break;
    case search_answer::most:
      text = "capacity: at least " + rate_text(a.capacity) +
             ": it held the most asked (--most), " +
             tries_text(a.at_held.held, a.at_held, "held");
      break;
    // A broke_at of 0 is shown as 1/s, the lowest rate the search's options accept.
    case search_answer::none:
      text = "capacity: none: the server did not hold " +
             rate_text(std::max(1.0, a.broke_at)) + " (" + a.why + ")";
      break;
    case search_answer::tool: {
      const std::string in = plural(
          std::min(setup.processes, std::max(1, (int)a.broke_at)), "process");
      text = std::string("capacity: ") +
             (a.held > 0 ? "at least " + rate_text(a.held) : "not found") +
             ": echo_bench (" + in + ") was the limit at " +
             rate_text(a.broke_at) + " (" + a.why + ", its own delay p99 " +
             readable_latency(tool_delay_us) + ")" +
             (a.held > 0 ? "; the server held " + held : "") +
             ". Run it in more processes (--processes N, or auto: one a "
             "processor), give it a processor of its own, or run it from "
             "several machines, each with a share of the rate, and merge "
             "their logs (echo_bench merge)";
      break;
    }
    case search_answer::contradicted:
      text =
          "capacity: not found: the steps contradict each other: " + a.failure;
      break;
    // With both rates known the sentence ends in ": held ..., broke at ..."; with one of them,
    // that one follows the colon; with neither it ends after "answer".
    case search_answer::unsettled:
      text = "capacity: not found: the " + plural(a.steps, "step") +
             " said took no settled answer" +
             (a.held > 0 ? ": held " + held : "") +
             (a.broke_at > 0
                  ? std::string(a.held > 0 ? "," : ":") + " broke at " + broke
                  : "");
      break;
    case search_answer::failed:
      text = "capacity: not found: verification failed: " + a.failure;
      break;
    case search_answer::set_up:
      text = "capacity: not found: a step could not be run" +
             (a.failure.empty() ? std::string(" (its error above)")
                                : ": " + a.failure);
      break;
    }
    answer_text(text + notes(setup, a));
    if (!s_.run.json) {
      return;
    }
    // Only these two kinds give a capacity in JSON. For the others it is null even when some rate
    // held, and that rate is found under "held".
    const bool found =
        a.kind == search_answer::server || a.kind == search_answer::most;
    // The reason in a.failure appears under one key alone: "contradiction" for a contradicted
    // search, "failure" for a failed or unrunnable step. "broke" needs both a reason and a
    // breaking rate, and is null without either.
    std::printf(
        "{\"answer\": \"%s\", \"capacity\": %s, \"held\": %s, \"broke_at\": "
        "%s, \"broke\": %s, \"tries_at_held\": %s, \"tries_at_broke\": %s, "
        "\"tool_delay_p99_us\": %s, \"processes\": %d, \"connection_limit\": "
        "%s, \"waits_for_delayed_ack\": %s, \"steps\": %d, \"contradiction\": "
        "%s, \"failure\": %s}\n",
        answer_key(a.kind), json_figure(a.capacity, found, "%.0f").c_str(),
        json_figure(a.held, a.held > 0, "%.0f").c_str(),
        json_figure(a.broke_at, a.broke_at > 0, "%.0f").c_str(),
        a.why.empty() || a.broke_at == 0 ? "null" : json_text(a.why).c_str(),
        tries_json("held", a.at_held.held, a.at_held, a.held > 0).c_str(),
        tries_json(tools ? "tool" : "broke",
                   tools ? a.at_broke.tool : a.at_broke.broke, a.at_broke,
                   a.broke_at > 0)
            .c_str(),
        json_figure(tool_delay_us, a.kind == search_answer::tool).c_str(),
        setup.processes,
        json_figure(a.connection_limit, a.connection_limit > 0, "%.0f").c_str(),
        a.nagle ? "true" : "false", a.steps,
        a.kind == search_answer::contradicted ? json_text(a.failure).c_str()
                                              : "null",
        (a.kind == search_answer::failed || a.kind == search_answer::set_up) &&
                !a.failure.empty()
            ? json_text(a.failure).c_str()
            : "null");
  }

  // The closing line when the probe failed and the search never began: no rate is known and the
  // count of steps is 0, so the object leaves out the tries and the other figures that only steps
  // can give.
  void answer_failed(const std::string &where, const std::string &failure) {
    answer_text("capacity: not found: verification failed " + where + ": " +
                failure);
    if (s_.run.json) {
      std::printf("{\"answer\": \"failed\", \"capacity\": null, \"held\": "
                  "null, \"broke_at\": null, \"broke\": null, \"steps\": 0, "
                  "\"failure\": %s}\n",
                  json_text(failure).c_str());
    }
  }

  const char *self_;
  const search_options &s_;
  const std::vector<std::string> words_;
  int stopped_ = 0; // 128 + the signal that stopped a step's processes
};

} // namespace

int capacity_command(int argc, const char *const *argv) {
  // The program's name first (its copies run a step's processes), then
  // this command's words.
  const char *self = argv[0];
  // Past the program's name, so that parse sees this command's words alone. argv therefore has to
  // hold at least that name.
  argc--;
  argv++;
  search_options s;
  std::string error;
  // Done before the sockets are started, so that help and a mistyped option need nothing of the
  // network.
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
  search_run search(self, s);
  const int status = search.run();
  // Reached whatever the search came to, a signal included, because run hands back a status
  // instead of leaving the program.
  stop_sockets();
  return status;
}
