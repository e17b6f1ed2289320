// echo_bench capacity: the search for the most messages a second a server
// echoes within a latency objective. What is decided here is pure: how an
// objective is read, what a step's figures say (its verdict), how many
// connections a step opens, which rate to ask next and when the answer
// stands, so that each can be checked without a server or a clock. The
// search takes its steps through step_taker: the command's runs the tool
// (capacity_command.h), a test's reads them from a table.
#ifndef BENCH_CAPACITY_SEARCH_H
#define BENCH_CAPACITY_SEARCH_H

#include <map>
#include <set>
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
  double asked = 0;            // messages a second
  double achieved = 0;         // messages a second that completed
  double seconds = 0;          // measured
  double tool_delay_us = 0;    // p99 of the tool's own delay: sent late, and
                               // read late where the arrival is known
  bool saturated = false;      // the tool used nearly a whole processor
  bool arrivals_known = false; // the round trips end where each echo
                               // arrived, not where the tool read it
  long errors = 0;
};

enum class step_verdict {
  held,             // the rate kept, every objective met
  objective_broken, // the rate kept, an objective not met
  server_behind,    // the rate not kept, and the tool kept its schedule
  not_connected,    // a connect went unanswered: the server did not take
                    // the step's connections in time, a break of its own
  tool_limit,       // a step that did not hold, with the tool's own delay
                    // a fair share of the budget: its figures say nothing
                    // of the server
  connection_limit, // connections past those the server had served were
                    // closed at once or never accepted: the step is run
                    // again with no more than it kept
  failed,           // a byte wrong, a connection lost: the search ends
};

const char *verdict_text(step_verdict v);
const char *verdict_key(step_verdict v); // for --json

// The verdict of a step. A step holds when it kept the asked rate (within
// half the resolution, and two messages) and every objective was met: its
// latencies are counted from each message's due time, so the tool's own
// delays only make a step that held look worse, and it stands. One that
// did not hold is put down to the tool when it was late (sending, or
// reading where arrivals are known) by more than a quarter of the tightest
// bound at its p99 and no objective was broken by more than that delay
// could add; or when it used nearly a whole processor, unless the echoes'
// arrivals show an objective broken by more than its delay could add (the
// server was late, however busy the tool was). why: what broke ("p99 2.40
// ms"), empty when it held.
step_verdict judge_step(const std::vector<objective> &objectives,
                        const step_figures &f,
                        const latency_histogram &latencies, double resolution,
                        std::string &why);

// How a step's run failed, read from its first error as the tool words it
// (verify/): the server turned a connection away (closed or reset it
// before any echo, or never accepted it, or refused it), a connect went
// unanswered, or something else (a byte wrong, an echo stalled). number:
// the connection's, from 1, for the first two.
enum class run_failure { other, turned_away, connect_timed_out };
run_failure failure_of(const std::string &first_error, double timeout,
                       double connect_timeout, int &number);

// Whether the round trips that waited for the client's delayed
// acknowledgement (share of them; nagle_signature.h) are enough to have
// broken an objective: more of them than its percentile leaves out (a p99
// breaks once over 1 % wait), or most of them. A step's connections are
// idle between its messages, so that most echoes go out whole; those that
// wait are still the tail an objective reads.
bool delayed_acks_broke(const std::vector<objective> &objectives, double share);

// The connections a step at rate opens: Little's law at the widest bound
// of the objectives, twice over, plus one (a connection has one message
// in flight, and a step that meets its objectives has its messages back
// within the bound), so that they follow from the rate and the objectives
// alone, whatever a step measured; at most 10,000.
int connections_for(double rate, const std::vector<objective> &objectives);

// How a search is set up.
struct search_setup {
  double start = 1;  // the first rate asked
  double most = 1e6; // the highest rate asked
  double factor = 2; // up (or down) by this until a step breaks
  double resolution = 0.02;
  std::vector<objective> objectives;
  int connections = 0; // every step's (--connections); 0: by the rule
  int processes = 1;   // each step run by this many copies of the tool
};

// What a step is asked.
struct step_plan {
  int number = 0; // from 1
  double rate = 0;
  int connections = 0;
  int processes = 1;
  int attempt = 1; // of this rate: 2 and 3 are confirmations
  int served = 1;  // the most connections a step (or the probe) has run
                   // with, none turned away: past them, one turned away
                   // or unanswered is the server's connection limit
  bool pause_first = false; // the step before was turned away: the server
                            // is given a moment to free its places
};

// What a step says, for the search.
struct step_result {
  step_verdict verdict = step_verdict::held;
  std::string why;          // what broke; empty when it held
  double tool_delay_us = 0; // its p99, for an answer that names the tool
  // connection_limit: the connections the server kept, in all processes
  // (where several ran the step, about as many in each).
  int kept = 0;
  bool nagle = false; // most round trips waited for a delayed ack
};

// Runs the steps a search asks for.
class step_taker {
public:
  virtual ~step_taker() = default;
  // Runs the step into r; false when it could not be run (a set-up that
  // failed), which ends the search.
  virtual bool take(const step_plan &plan, step_result &r) = 0;
};

// The tries of one rate and what they said.
struct rate_tries {
  int held = 0, broke = 0, tool = 0;
  std::string why;          // of the last that broke (or tool's)
  double tool_delay_us = 0; // of the last that was the tool's
  bool nagle = false;
  std::vector<int> steps; // the steps' numbers
  int tries() const { return held + broke + tool; }
};

// The tries of the answer, every one of which held.
const int ANSWER_TRIES = 3;

// Where a rate stands: held (twice, the majority of its tries), held once
// (not yet confirmed), broke (twice, the majority), the tool's limit
// (twice, and never held twice), or open (tries that disagree, another to
// come). Three tries settle any rate.
enum class standing { open, held_once, held, broke, tool };
standing standing_of(const rate_tries &t);

// Whether what did not hold at a rate was the tool's: more of its tries
// met the tool's limit than broke. The answer above a rate that held
// names the tool then, not the server.
bool the_tools(const rate_tries &t);

// The search's answer.
struct search_answer {
  enum kind_t {
    server,       // held at capacity, confirmed; broke above it, confirmed
    tool,         // the tool (its processes) was the limit above held
    most,         // held --most, confirmed
    none,         // not even 1/s held
    contradicted, // a rate broke twice below one that held at factor times
    unsettled,    // the steps said took no settled answer
    failed,       // a step failed verification: exit status 1
    set_up,       // a step could not be run: exit status 2
  } kind = none;
  double capacity = 0; // 0: none
  double held = 0;     // the highest rate that held (confirmed), 0: none
  double broke_at = 0; // the lowest that broke (or the tool's), 0: none
  rate_tries at_held, at_broke;
  std::string why;     // at broke_at, from its last try that broke
  std::string failure; // failed: the first error; contradicted: which
  int steps = 0;
  int connection_limit = 0; // the server kept this many; 0: none seen
  bool nagle = false;       // a step's round trips waited for delayed acks
};

const char *answer_key(search_answer::kind_t k); // for --json

// The search: up by factor from the start until a rate breaks (down, if
// the first one does), then the bracket between the highest rate that
// held and the lowest that broke halved, geometrically, until the two are
// within the resolution. A rate that breaks (or meets the tool's limit)
// is tried again before it bounds the bracket: two tries alike settle a
// rate, three at most. The answer is a rate that held three tries out of
// three; one that broke in any bounds the bracket from above instead.
// The tool's limit bounds the bracket as a break does; a connection limit
// caps the connections of the steps after it; a rate that settles broken
// below one that held at factor times it or more ends the search as
// contradicted. Never more steps than most_steps says.
class capacity_search {
public:
  explicit capacity_search(const search_setup &setup);
  // The next step; false when the search is over.
  bool next(step_plan &plan);
  void record(const step_plan &plan, const step_result &r);
  // Ends the search: a step that could not be run (false), or failed.
  void stop(bool set_up_failed, const std::string &failure);
  search_answer answer() const;
  const std::map<double, rate_tries> &tries() const { return tries_; }
  // The most steps a search from start to most takes, its confirmations
  // counted, against a server of one capacity, anywhere, one of whose
  // tries may go the other way (a slow second, or a lucky one): such a
  // search always settles. One that meets more noise than that may end
  // unsettled.
  static int most_steps(double start, double most, double factor,
                        double resolution);

private:
  capacity_search(const search_setup &setup, int budget);
  int connections_at(double rate) const;
  void settle();
  void aim();
  // The bracket's top: the lowest rate that broke, met the tool's limit,
  // or held but not every time as the answer; 0: none.
  double top() const;
  double highest_held() const;

  search_setup setup_;
  std::map<double, rate_tries> tries_;
  std::set<double> split_; // held, but not every try: no answer, the
                           // bracket's top
  int steps_ = 0, budget_ = 0;
  double last_ = 0; // the rate of the last step recorded
  double next_ = 0; // the rate to ask next; 0: over
  int served_ = 1;  // the most connections a step ran with unturned away
  int limit_ = 0;   // the server's connection limit; 0: none seen
  bool nagle_ = false;
  int turned_away_ = 0; // steps turned away since the last one that was not
  search_answer::kind_t over_ = search_answer::none;
  bool done_ = false;
  std::string failure_;
};

// Runs a whole search through taker.
search_answer run_search(const search_setup &setup, step_taker &taker);

#endif
