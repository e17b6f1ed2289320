/*
 * Derives rates and processor costs from a run's raw figures and prints them as one JSON object or
 * as lines of text. Both forms use the same derived numbers, where -1 marks a cost that was not
 * measured: JSON prints the -1, while the text form drops the line. Megabytes here are 1,000,000
 * bytes.
 */
#include "bench_report.h"

#include <cstdio>

namespace {

// A JSON string of plain text: quoted, with quotes, backslashes and
// control characters escaped.
std::string json_text(const std::string &text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
    }
    if ((unsigned char)c < 0x20) {
      char escaped[8];
      (void)std::snprintf(escaped, sizeof escaped, "\\u%04x", (unsigned)c);
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// A cost per unit of work; -1 when it was not measured.
double per(double cpu_seconds, double scale, double units) {
  // Scale picks the unit: 0.5 s over 100000 messages with scale 1e6 gives 5 us each. Zero units
  // also give -1, so a run that echoed nothing does not divide by zero.
  return cpu_seconds >= 0 && units > 0 ? cpu_seconds * scale / units : -1;
}

} // namespace

void print_report(const options &o, const run_figures &f,
                  const latency_histogram &latencies) {
  // Zero when no time was measured, so that the rates come out as 0, not as infinity.
  const double per_second = f.seconds > 0 ? 1 / f.seconds : 0;
  const double messages = (double)f.bytes / (double)o.size;
  const double megabytes = (double)f.bytes / 1e6;
  const double server_us_per_message = per(f.server_cpu, 1e6, messages);
  const double server_ms_per_mb = per(f.server_cpu, 1e3, megabytes);
  const double client_ms_per_mb = per(f.client_cpu, 1e3, megabytes);
  // Round trips are pingpong's: stream mode reports 0 for each.
  const double p50 = latencies.at_percentile(50),
               p90 = latencies.at_percentile(90),
               p99 = latencies.at_percentile(99),
               p999 = latencies.at_percentile(99.9),
               p9999 = latencies.at_percentile(99.99), most = latencies.max();
  if (o.json) {
    // The arguments must stay in the order of the keys. The failure's %s has no quotes around it
    // because json_text brings its own and null must stand bare; mode needs no escaping, as
    // parsing admits only two fixed words.
    std::printf(
        "{\"mode\": \"%s\", \"connections\": %d, \"size\": %zu, "
        "\"seconds\": %.3f, \"messages_per_s\": %.1f, \"mb_per_s\": %.2f, "
        "\"rate\": %llu, \"p50_us\": %.1f, \"p90_us\": %.1f, \"p99_us\": "
        "%.1f, \"p999_us\": %.1f, \"p9999_us\": %.1f, \"max_us\": %.1f, "
        "\"payload\": \"%s\", \"server_cpu_s\": %.4f, "
        "\"server_cpu_us_per_message\": %.3f, \"server_cpu_ms_per_mb\": "
        "%.4f, \"client_cpu_ms_per_mb\": %.4f, \"errors\": %ld, "
        "\"failure\": %s}\n",
        o.mode.c_str(), o.connections, o.size, f.seconds, messages * per_second,
        megabytes * per_second, o.rate, p50, p90, p99, p999, p9999, most,
        o.text ? "text" : "binary", f.server_cpu, server_us_per_message,
        server_ms_per_mb, client_ms_per_mb, f.errors,
        f.errors == 0 ? "null" : json_text(f.first_error).c_str());
    return;
  }
  std::printf("%s %d x %zu B: %.0f messages/s, %.1f MB/s, errors %ld\n",
              o.mode.c_str(), o.connections, o.size, messages * per_second,
              megabytes * per_second, f.errors);
  if (o.rate != 0) {
    const double achieved = messages * per_second;
    // Five per cent of slack: asked for 1000 a second, 940 counts as behind and 960 as kept.
    std::printf("asked %llu messages/s%s\n", o.rate,
                achieved < 0.95 * (double)o.rate
                    ? ": the server fell behind the schedule (or the tool "
                      "did: see its processor time)"
                    : ", kept");
  }
  if (o.mode == "pingpong") {
    std::printf("latency%s: p50 %.0f us, p90 %.0f us, p99 %.0f us, p99.9 %.0f "
                "us, p99.99 %.0f us, max %.0f us\n",
                o.rate != 0 ? " from each message's due time" : "", p50, p90,
                p99, p999, p9999, most);
  }
  // One test covers both figures, since messages and megabytes come from the same byte count and
  // are zero together.
  if (server_ms_per_mb >= 0) {
    std::printf("server processor time: %.3f s, %.2f us per message, %.3f "
                "ms per MB\n",
                f.server_cpu, server_us_per_message, server_ms_per_mb);
  }
  // The server's cost is tested before the comparison, because its -1 would make the tool look
  // dearer whenever no server time was taken.
  if (client_ms_per_mb >= 0) {
    std::printf("echo_bench's own processor time: %.3f ms per MB%s\n",
                client_ms_per_mb,
                server_ms_per_mb >= 0 && client_ms_per_mb > server_ms_per_mb
                    ? " (more than the server's: the figures may be the "
                      "tool's limit)"
                    : "");
  }
}
