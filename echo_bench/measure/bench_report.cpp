#include "measure/bench_report.h"

#include <algorithm>
#include <cstdio>

#include "measure/json_text.h"
#include "measure/rate_rule.h"
#include "verify/nagle_signature.h"

namespace {

// A cost per unit of work; -1 when it was not measured.
double per(double cpu_seconds, double scale, double units) {
  return cpu_seconds >= 0 && units > 0 ? cpu_seconds * scale / units : -1;
}

// Nearly a whole processor, each: beyond that the tool's own speed is what
// a run measures. The processes of a merge add up their time.
bool saturated(const run_figures &f) {
  const int processes = f.processes > 0 ? f.processes : 1;
  return f.client_cpu >= 0 && f.seconds > 0 &&
         f.client_cpu / f.seconds / processes >= 0.9;
}

double messages_of(const options &o, const run_figures &f) {
  return (double)f.bytes / (double)o.size;
}

// A rate counts what was measured: a run that failed in its warm-up
// measured nothing, and a timed mode's messages that completed (with none,
// the bytes of a message half back are no rate at all); a stream's, bytes;
// and from too few of them, none (rate_rule.h).
bool measured(const run_figures &f) { return f.seconds > 0; }
bool echoed_any(const options &o, const run_figures &f,
                const run_histograms &h) {
  return measured(f) &&
         (o.mode == "stream" ? f.bytes > 0 : h.latencies.count() > 0);
}
bool rated(const options &o, const run_figures &f, const run_histograms &h) {
  return echoed_any(o, f, h) && makes_a_rate(messages_of(o, f), f.seconds);
}
// Megabytes a second count the bytes back, a message whole or not.
bool mb_rated(const options &o, const run_figures &f) {
  return measured(f) && makes_a_rate(messages_of(o, f), f.seconds);
}

bool was_cut_short(const run_figures &f) {
  return cut_short(f.seconds, f.asked_seconds, f.errors, f.failed_in_warmup);
}

// Whether --rate's schedule can be judged kept or not: over the whole
// measured time, from a rate.
bool judged(const options &o, const run_figures &f, const run_histograms &h) {
  return o.rate != 0 && rated(o, f, h) && !was_cut_short(f);
}
bool kept(const options &o, const run_figures &f) {
  return messages_of(o, f) / f.seconds >= 0.97 * (double)o.rate;
}

const double LADDER[] = {50, 90, 99, 99.9, 99.99};
const char *const LADDER_KEYS[] = {"p50_us", "p90_us", "p99_us", "p999_us",
                                   "p9999_us"};

void print_json(const options &o, const run_figures &f,
                const run_histograms &h) {
  const double per_second = f.seconds > 0 ? 1 / f.seconds : 0;
  const double messages = (double)f.bytes / (double)o.size;
  const double megabytes = (double)f.bytes / 1e6;
  const bool round_trips = h.latencies.count() > 0;
  const bool lateness = o.rate != 0 && h.lateness.count() > 0;
  std::string json = "{\"mode\": \"" + o.mode + "\"";
  json += ", \"connections\": " + std::to_string(o.connections);
  json += ", \"size\": " + std::to_string(o.size);
  json += ", \"seconds\": " + json_figure(f.seconds, true, "%.3f");
  json +=
      std::string(", \"cut_short\": ") + (was_cut_short(f) ? "true" : "false");
  const bool rate = rated(o, f, h);
  json += ", \"messages_per_s\": " + json_figure(messages * per_second, rate);
  json += ", \"mb_per_s\": " +
          json_figure(megabytes * per_second, mb_rated(o, f), "%.2f");
  // Connect mode: one message a connection.
  json += ", \"connections_per_s\": " +
          json_figure(messages * per_second, rate && o.mode == "connect");
  json += ", \"rate\": " + json_figure((double)o.rate, o.rate != 0, "%.0f");
  for (size_t i = 0; i < sizeof LADDER / sizeof LADDER[0]; i++) {
    json += std::string(", \"") + LADDER_KEYS[i] + "\": " +
            json_figure(h.latencies.at_percentile(LADDER[i]), round_trips);
  }
  json += ", \"max_us\": " + json_figure(h.latencies.max(), round_trips);
  json += ", \"schedule_late_p50_us\": " +
          json_figure(h.lateness.at_percentile(50), lateness);
  json += ", \"schedule_late_p99_us\": " +
          json_figure(h.lateness.at_percentile(99), lateness);
  json +=
      ", \"schedule_late_max_us\": " + json_figure(h.lateness.max(), lateness);
  const bool lag = f.receive_lag_p99_us >= 0;
  json += ", \"receive_lag_p50_us\": " + json_figure(f.receive_lag_p50_us, lag);
  json += ", \"receive_lag_p99_us\": " + json_figure(f.receive_lag_p99_us, lag);
  json += ", \"receive_lag_max_us\": " + json_figure(f.receive_lag_max_us, lag);
  const bool woke = f.woke_late_p99_us >= 0;
  json += ", \"woke_late_p99_us\": " + json_figure(f.woke_late_p99_us, woke);
  json += ", \"woke_late_max_us\": " + json_figure(f.woke_late_max_us, woke);
  json += ", \"held_up_s\": " +
          json_figure(f.held_up_seconds, f.held_up_seconds >= 0, "%.3f");
  json += std::string(", \"round_trips_end\": ") +
          (o.mode == "stream"                                ? "null"
           : f.arrival_times                                 ? "\"arrival\""
           : f.set_up_seconds >= 0 || f.round_trips_end_said ? "\"read\""
                                                             : "null");
  json += std::string(", \"tool_limited\": ") +
          (tool_limited(o, f, h) ? "true" : "false");
  json += std::string(", \"waits_for_delayed_ack\": ") +
          (f.delayed_ack_waits < 0    ? "null"
           : f.delayed_ack_waits != 0 ? "true"
                                      : "false");
  json +=
      std::string(", \"payload\": \"") + (o.text ? "text" : "binary") + "\"";
  const double server_us = per(f.server_cpu, 1e6, messages);
  const double server_ms = per(f.server_cpu, 1e3, megabytes);
  const double client_ms = per(f.client_cpu, 1e3, megabytes);
  json += ", \"server_cpu_s\": " +
          json_figure(f.server_cpu, f.server_cpu >= 0, "%.4f");
  json += ", \"server_cpu_us_per_message\": " +
          json_figure(server_us, server_us >= 0, "%.3f");
  json += ", \"server_cpu_ms_per_mb\": " +
          json_figure(server_ms, server_ms >= 0, "%.4f");
  json += ", \"client_cpu_s\": " +
          json_figure(f.client_cpu, f.client_cpu >= 0, "%.4f");
  json += ", \"client_cpu_ms_per_mb\": " +
          json_figure(client_ms, client_ms >= 0, "%.4f");
  json += ", \"errors\": " + std::to_string(f.errors);
  json += ", \"failure\": " +
          (f.errors == 0 ? std::string("null") : json_text(f.first_error));
  json += ", \"processes\": " + std::to_string(f.processes);
  // After the run's own errors: a script that looks for the first
  // "errors" finds the run's.
  json += ", \"set_up_s\": " +
          json_figure(f.set_up_seconds, f.set_up_seconds >= 0, "%.3f");
  json += ", \"addresses_used\": " +
          json_figure((double)f.addresses.size(), !f.addresses.empty(), "%.0f");
  json += ", \"addresses\": [";
  for (size_t i = 0; i < f.addresses.size(); i++) {
    const address_figures &a = f.addresses[i];
    json += std::string(i == 0 ? "" : ", ") +
            "{\"address\": " + json_text(a.name) +
            ", \"connections\": " + std::to_string(a.connections) +
            ", \"messages\": " + std::to_string(a.bytes / o.size) +
            ", \"bytes\": " + std::to_string(a.bytes) +
            ", \"errors\": " + std::to_string(a.errors) + "}";
  }
  json += "]";
  std::printf("%s}\n", json.c_str());
}

// How long the connections took to open, over how many addresses, and
// when there are several what went to each. Nothing where the connections
// were not opened here (a merge of interval logs, which do not carry it).
void print_addresses(const options &o, const run_figures &f) {
  const size_t count = f.addresses.size();
  if (count == 0 && f.set_up_seconds < 0) {
    return;
  }
  char took[32] = "-";
  if (f.set_up_seconds >= 0) {
    (void)std::snprintf(took, sizeof took, "%.3f", f.set_up_seconds);
  }
  // Connect mode's set-up is one trial connection; its connections are
  // made as it runs.
  std::printf("set-up: %s s%s, %d connection%s to %zu address%s", took,
              o.mode == "connect" ? " (one trial connection)" : "",
              o.connections, o.connections == 1 ? "" : "s", count,
              count == 1 ? "" : "es");
  if (o.connect_rate != 0) {
    std::printf(", asked %llu a second", o.connect_rate);
  }
  std::printf("\n");
  for (size_t i = 0; count > 1 && i < count; i++) {
    const address_figures &a = f.addresses[i];
    const unsigned long long messages = a.bytes / o.size;
    std::printf("  %s: %llu connection%s, %llu message%s, errors %ld\n",
                a.name.c_str(), a.connections, a.connections == 1 ? "" : "s",
                messages, messages == 1 ? "" : "s", a.errors);
  }
}

// A run cut short by its first error, or of too few messages for a rate:
// the time its figures cover, and why they give no rate. Nothing for a
// run that measured nothing at all, which its verdict says.
void print_coverage(const options &o, const run_figures &f,
                    const run_histograms &h) {
  const bool cut = was_cut_short(f);
  const bool few = echoed_any(o, f, h) && !rated(o, f, h);
  if (!cut && !few) {
    return;
  }
  char line[160];
  (void)std::snprintf(line, sizeof line, "over %.3f s", f.seconds);
  std::string said = line;
  if (cut) {
    (void)std::snprintf(line, sizeof line, " of the %g s asked",
                        f.asked_seconds);
    said += line + std::string(": cut short by ") + f.first_error;
  }
  if (few) {
    const unsigned long long whole = f.bytes / o.size;
    if (o.mode == "stream") {
      (void)std::snprintf(line, sizeof line,
                          "%llu bytes back, too few for a rate (%g "
                          "messages' worth make one)",
                          f.bytes, FEWEST_FOR_A_RATE);
    } else {
      (void)std::snprintf(line, sizeof line,
                          "%llu message%s back, too few for a rate (%g make "
                          "one)",
                          whole, whole == 1 ? "" : "s", FEWEST_FOR_A_RATE);
    }
    said += (cut ? "; " : ": ") + std::string(line);
  }
  std::printf("%s\n", said.c_str());
}

// Where a round trip ends: when its echo arrived, with how late the tool
// read it, or at the read where the system gives no arrival time. Not for
// a merge of logs that do not say.
void print_arrivals(const options &o, const run_figures &f) {
  if (o.mode == "stream" || (f.set_up_seconds < 0 && !f.round_trips_end_said)) {
    return;
  }
  if (!f.arrival_times) {
    std::printf(
        "round trips end at the read: %s, so the tool's own delay in "
        "reading is in them; its timed waits woke late by p99 %s us, "
        "max %s us\n",
        o.arrival_times ? "this system gives no arrival times"
                        : "as asked (--arrival-times off)",
        text_figure(f.woke_late_p99_us, f.woke_late_p99_us >= 0).c_str(),
        text_figure(f.woke_late_max_us, f.woke_late_p99_us >= 0).c_str());
    return;
  }
  const bool lag = f.receive_lag_p99_us >= 0;
  std::printf("read late: p50 %s us, p99 %s us, max %s us (round trips end "
              "when each echo arrived)\n",
              text_figure(f.receive_lag_p50_us, lag).c_str(),
              text_figure(f.receive_lag_p99_us, lag).c_str(),
              text_figure(f.receive_lag_max_us, lag).c_str());
}

// Read late, by over a millisecond and a tenth of the round trips' p99:
// they end where each echo arrived, but the next message left that much
// later. Where no arrival time is known, its reads may have been as late
// as its timed wake-ups: those, by the same rule.
bool read_late(const run_figures &f, const run_histograms &h) {
  // With no round trip measured a late read spoiled no figure.
  if (h.latencies.count() == 0) {
    return false;
  }
  const double lag =
      f.arrival_times ? f.receive_lag_p99_us : f.woke_late_p99_us;
  return lag > 1000 && lag > h.latencies.at_percentile(99) / 10;
}

// How late the tool sent at p99 on its schedule; -1 without one, and
// where no round trip was measured: lateness then spoiled no figure, and a
// p99 of none is no yardstick (a server that echoed nothing is not the
// tool's fault).
double sent_late_p99(const options &o, const run_histograms &h) {
  if (o.rate == 0 || h.lateness.count() == 0 || h.latencies.count() == 0) {
    return -1;
  }
  return h.lateness.at_percentile(99);
}

// The same bar as a late read's: a round trip counts from its due time,
// so a message that left late carries the delay in its latency; one that
// is small beside the p99 or below a millisecond changes no reading of it.
// (Against a fast echo on loopback at 1,000 to 100,000 a second the
// tool's sent-late p99 was 43 to 350 us, 27 to 96 % of the p99.)
bool sent_late(const options &o, const run_histograms &h) {
  const double late = sent_late_p99(o, h);
  return late > 1000 && late > h.latencies.at_percentile(99) / 10;
}

bool held_up(const run_figures &f) {
  return held_up_much(f.held_up_seconds, f.seconds);
}

// Why the figures are partly the tool's own, in the caveat's words; empty
// when they are not.
std::string own_part(const options &o, const run_figures &f,
                     const run_histograms &h) {
  char said[200];
  if (held_up(f)) {
    (void)std::snprintf(said, sizeof said,
                        "was held up for %.3f s of the %.3f s measured (its "
                        "process stopped, or its processor taken)",
                        f.held_up_seconds, f.seconds);
    return said;
  }
  if (saturated(f)) {
    return f.processes > 1 ? "used nearly a whole processor in each process"
                           : "used nearly a whole processor";
  }
  if (read_late(f, h)) {
    return f.arrival_times ? "read echoes late (see 'read late')"
                           : "woke late from its timed waits (see 'round "
                             "trips end at the read')";
  }
  const bool behind =
      judged(o, f, h) && !kept(o, f) && tool_fell_behind(o, f, h);
  if (sent_late(o, h) || behind) {
    (void)std::snprintf(
        said, sizeof said,
        "sent messages late, up to %s us of the latency p99 %s us (see "
        "'sent late')",
        text_figure(
            std::min(sent_late_p99(o, h), h.latencies.at_percentile(99)), true)
            .c_str(),
        text_figure(h.latencies.at_percentile(99), true).c_str());
    return said;
  }
  return "";
}

} // namespace

bool held_up_much(double held_up_seconds, double seconds) {
  return held_up_seconds > 0 && seconds > 0 && held_up_seconds > seconds / 10;
}

bool tool_saturated(const run_figures &f) { return saturated(f); }

bool tool_fell_behind(const options &o, const run_figures &f,
                      const run_histograms &h) {
  // Read late: the round trips end where each echo arrived, but the next
  // message left late by as much; a lag that is small beside them is
  // none of their figures.
  if (saturated(f) || held_up(f) || read_late(f, h)) {
    return true;
  }
  const double late = sent_late_p99(o, h);
  return late >= 0 && late > h.latencies.at_percentile(99) / 10;
}

bool tool_limited(const options &o, const run_figures &f,
                  const run_histograms &h) {
  return !own_part(o, f, h).empty();
}

void print_report(const options &o, const run_figures &f,
                  const run_histograms &h) {
  if (o.json) {
    print_json(o, f, h);
    return;
  }
  const double per_second = f.seconds > 0 ? 1 / f.seconds : 0;
  const double messages = messages_of(o, f);
  const double megabytes = (double)f.bytes / 1e6;
  const std::string own = own_part(o, f, h);
  char mb[32] = "-";
  if (mb_rated(o, f)) {
    (void)std::snprintf(mb, sizeof mb, "%.1f", megabytes * per_second);
  }
  std::printf("%s %d x %zu B: %s %s/s, %s MB/s, errors %ld\n", o.mode.c_str(),
              o.connections, o.size,
              text_figure(messages * per_second, rated(o, f, h)).c_str(),
              o.mode == "connect" ? "connections" : "messages", mb, f.errors);
  print_coverage(o, f, h);
  print_addresses(o, f);
  if (f.processes > 1) {
    std::printf("processes: %d, their figures added up\n", f.processes);
  }
  if (o.rate != 0) {
    // Where the run failed, as the run saw it: a failure in the measured
    // time is not the warm-up's, whatever was measured before it.
    std::printf(
        "asked %llu message%s/s%s\n", o.rate, o.rate == 1 ? "" : "s",
        f.failed_in_warmup
            ? ": nothing was measured, the run failed in its warm-up"
        : !echoed_any(o, f, h)
            ? ": nothing was measured, the server echoed no message"
        : was_cut_short(f) ? ": not judged, the run was cut short (see 'over')"
        : !rated(o, f, h)  ? ": not judged, too few messages for a rate (see "
                             "'over')"
        : kept(o, f)       ? ", kept"
        : tool_fell_behind(o, f, h) ? ": the tool fell behind the schedule"
                                    : ": the server fell behind the schedule");
  }
  if (o.mode != "stream") {
    const latency_histogram &l = h.latencies;
    const bool timed = l.count() > 0;
    std::printf(
        "latency%s: p50 %s us, p90 %s us, p99 %s us, p99.9 %s us, p99.99 "
        "%s us, max %s us\n",
        o.rate != 0           ? " from each message's due time"
        : o.mode == "connect" ? " from the start of each connect"
                              : "",
        text_figure(l.at_percentile(50), timed).c_str(),
        text_figure(l.at_percentile(90), timed).c_str(),
        text_figure(l.at_percentile(99), timed).c_str(),
        text_figure(l.at_percentile(99.9), timed).c_str(),
        text_figure(l.at_percentile(99.99), timed).c_str(),
        text_figure(l.max(), timed).c_str());
  }
  if (f.delayed_ack_waits > 0) {
    std::printf("%s\n", NAGLE_NOTE);
  }
  if (o.rate != 0) {
    const latency_histogram &l = h.lateness;
    const bool sent = l.count() > 0;
    std::printf("sent late: p50 %s us, p99 %s us, max %s us\n",
                text_figure(l.at_percentile(50), sent).c_str(),
                text_figure(l.at_percentile(99), sent).c_str(),
                text_figure(l.max(), sent).c_str());
  }
  print_arrivals(o, f);
  const double server_ms = per(f.server_cpu, 1e3, megabytes);
  if (server_ms >= 0) {
    std::printf("server processor time: %.3f s, %.2f us per message, %.3f "
                "ms per MB\n",
                f.server_cpu, per(f.server_cpu, 1e6, messages), server_ms);
  }
  const double client_ms = per(f.client_cpu, 1e3, megabytes);
  if (client_ms >= 0) {
    std::printf("echo_bench's own processor time: %.3f s, %.0f %% of a "
                "processor, %.3f ms per MB%s\n",
                f.client_cpu, 100 * f.client_cpu * per_second, client_ms,
                server_ms >= 0 && client_ms > server_ms
                    ? " (more than the server's)"
                    : "");
  }
  // The share of the round trips that is the tool's lateness, said on
  // every run that has it; a warning only where it is material.
  // A message's lateness is in its latency, but a p99 of one distribution
  // is not that of the other: no more than all of it is said to be the
  // tool's.
  const double p99 = h.latencies.at_percentile(99);
  const double late = std::min(sent_late_p99(o, h), p99);
  if (!own.empty()) {
    std::printf("these figures are partly echo_bench's own: it %s\n",
                own.c_str());
  }
  if (late >= 0 && own.compare(0, 18, "sent messages late") != 0) {
    std::printf("up to %s us of the latency p99 %s us is echo_bench's own "
                "lateness (see 'sent late')\n",
                text_figure(late, true).c_str(),
                text_figure(p99, true).c_str());
  }
}
