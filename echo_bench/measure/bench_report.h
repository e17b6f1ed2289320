// echo_bench's report: what a run measured, as text or as one JSON object.
#ifndef BENCH_BENCH_REPORT_H
#define BENCH_BENCH_REPORT_H

#include <string>
#include <vector>

#include "measure/latency_histogram.h"
#include "options/bench_options.h"

// What went to one of the server's addresses: connections made (in the
// measured time, in connect mode), bytes echoed in the measured time,
// errors.
struct address_figures {
  std::string name;
  unsigned long long connections = 0, bytes = 0;
  long errors = 0;
};

struct run_figures {
  double set_up_seconds = -1;   // opening the connections; -1 if not done
  double seconds = 0;           // measured
  unsigned long long bytes = 0; // echoed in the measured time
  double server_cpu = -1;       // seconds; -1 without --cpu-pid
  double client_cpu = -1;       // the tool's own, seconds; -1 if unread
  long errors = 0;
  std::string first_error; // empty when none
  bool failed_in_warmup =
      false; // the first error came before the measured time
  // Whether most round trips waited for this side's delayed
  // acknowledgement (nagle_signature.h): 1 or 0; -1 where it cannot be
  // told (a stream, a merge of logs).
  int delayed_ack_waits = -1;
  // The share of the round trips that waited so, -1 where not told: a few
  // are enough to break a high percentile (capacity_search.h).
  double delayed_ack_share = -1;
  // Whether round trips ended when each echo arrived (the system's
  // receive stamps) or when it was read; and how long after it arrived the
  // tool read it (the tool's own receive lag), -1 where not known.
  bool arrival_times = false;
  double receive_lag_p50_us = -1, receive_lag_p99_us = -1,
         receive_lag_max_us = -1;
  // How late the tool's waits that ran to their time-out woke (p99, max);
  // -1 when none did in the measured time.
  double woke_late_p99_us = -1, woke_late_max_us = -1;
  // The measured time asked (--seconds); 0 where not known (a merge of
  // logs written elsewhere, which do not say).
  double asked_seconds = 0;
  // How long, of the measured time, the tool itself was held up (its
  // process stopped, its processor taken): its loop looked at its clock
  // over a millisecond past where its wait was to end; -1 where not known
  // (a merge of logs, which do not say).
  double held_up_seconds = -1;
  // Where round trips ended is known of a merge of logs too, where each
  // log says it (the figures above are then their whole's): a run knows
  // it of itself.
  bool round_trips_end_said = false;
  std::vector<address_figures> addresses;
  int processes = 1; // echo_bench processes whose figures these add up
};

// The two distributions a run keeps, in microseconds: the round trips
// (pingpong), and with --rate how late each message left after it could
// have (the tool's own punctuality). Either may be empty.
struct run_histograms {
  const latency_histogram &latencies;
  const latency_histogram &lateness;
};

// Whether the figures are partly the tool's own by enough to change what
// they say: its own lateness (sending with --rate, or reading) over a
// millisecond and over a tenth of the round trips' p99; nearly a whole
// processor used (each, of --processes); held up for over a tenth of the
// measured time; or a rate not kept that its delay could have cost it.
// Less is said as a share ("up to 23 us of the latency p99 75 us"), not
// as a warning: against a fast server on loopback the tool's wake-ups are
// most of every round trip, and a warning on every run is one to skip.
bool tool_limited(const options &o, const run_figures &f,
                  const run_histograms &h);

// Whether a rate not kept is the tool's doing: its own delay could have
// cost it that (nearly a whole processor used, or sending or reading late
// by a tenth of the round trips' p99). A millisecond late beside a server
// that made every message wait a second is no cause.
bool tool_fell_behind(const options &o, const run_figures &f,
                      const run_histograms &h);

// Whether the tool used nearly a whole processor over the measured time
// (each of its processes, on average).
bool tool_saturated(const run_figures &f);

// Whether the tool was held up for a material part of its measured time:
// over a tenth of it, by which a closed loop's rate is low, and in which
// what came waited for it.
bool held_up_much(double held_up_seconds, double seconds);

// Prints the report on standard output.
void print_report(const options &o, const run_figures &f,
                  const run_histograms &h);

#endif
