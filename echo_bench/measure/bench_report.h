// echo_bench's report: what a run measured, as text or as one JSON object.
#ifndef BENCH_BENCH_REPORT_H
#define BENCH_BENCH_REPORT_H

#include <string>
#include <vector>

#include "options/bench_options.h"
#include "measure/latency_histogram.h"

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

// Whether the figures are partly the tool's own: with --rate it left
// messages late by more than a tenth of the round trips' p99 (or by more
// than a millisecond), or it used nearly a whole processor.
bool tool_limited(const options &o, const run_figures &f,
                  const run_histograms &h);

// Whether a rate not kept is the tool's doing: its own delay could have
// cost it that (nearly a whole processor used, or sending or reading late
// by a tenth of the round trips' p99). A millisecond late beside a server
// that made every message wait a second is no cause.
bool tool_fell_behind(const options &o, const run_figures &f,
                      const run_histograms &h);

// Whether the tool used nearly a whole processor over the measured time.
bool tool_saturated(const run_figures &f);

// Prints the report on standard output.
void print_report(const options &o, const run_figures &f,
                  const run_histograms &h);

#endif
