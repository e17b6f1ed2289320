/*
 * Cuts the measured time into stretches of equal length, the last possibly shorter, and prints a
 * line for each once the clock has passed its end. Figures gather in one histogram and two
 * counters, which print_due prints and then empties. A line therefore holds whatever was fed in
 * since the one before, so print_due has to run before figures of a later interval are added. An
 * error passed to fail within the measured time ends the series early.
 */
#include "measure/interval_report.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "measure/json_text.h"
#include "measure/rate_rule.h"
#include "platform/clock.h"

namespace {

// A latency figure, or "-" (text) or null (JSON) when none was measured.
std::string figure(double value, bool measured, bool json) {
  if (json) {
    return json_figure(value, measured);
  }
  return text_figure(value, measured);
}

} // namespace

// An interval of 0 or less leaves o_ null, which on() reads as off. Otherwise o_ points at the
// caller's options, which must outlive this object.
interval_report::interval_report(const options &o, clock_type::time_point from,
                                 clock_type::time_point to)
    : o_(o.interval > 0 ? &o : nullptr), from_(from), to_(to) {}

// Reckoned from from_ each time, so rounding does not add up. With an interval of 2 over 5 s the
// ends are 2, 4 and 5; k = 0 gives the start.
interval_report::clock_type::time_point interval_report::end_of(long k) const {
  return std::min(to_, from_ + seconds(o_->interval * (double)k));
}

interval_report::clock_type::time_point interval_report::next() const {
  return on() && !finished_ ? end_of(done_ + 1) : clock_type::time_point::max();
}

bool interval_report::print_due(clock_type::time_point now) {
  bool printed = false;
  // A late call may find several intervals ended: the first takes all figures gathered so far, the
  // others print empty.
  while (on() && !finished_ && now >= end_of(done_ + 1)) {
    const auto into_run = [this](clock_type::time_point t) {
      return std::chrono::duration<double>(t - from_).count();
    };
    const clock_type::time_point end = end_of(done_ + 1);
    print(into_run(end_of(done_)), into_run(end));
    done_++;
    // Without this the loop would not end, as end_of stays at to_ from here on.
    finished_ = end >= to_;
    latencies_.clear();
    bytes_ = 0;
    errors_ = 0;
    printed = true;
  }
  return printed;
}

void interval_report::fail(clock_type::time_point at) {
  if (!on() || finished_ || at < from_) {
    errors_++;
    return;
  }
  // The intervals that ended before it, without it.
  print_due(at - clock_type::duration(1));
  // Counted after print_due, which zeroes errors_ with each line. An error exactly at an
  // interval's end belongs to the interval ending there.
  errors_++;
  if (!finished_) {
    const auto into_run = [this](clock_type::time_point t) {
      return std::chrono::duration<double>(t - from_).count();
    };
    print(into_run(end_of(done_)), into_run(std::min(at, end_of(done_ + 1))));
    finished_ = true;
  }
}

void interval_report::print(double from_s, double to_s) const {
  print_interval(*o_, from_s, to_s, latencies_, bytes_, errors_);
}

void print_interval(const options &o, double from_s, double to_s,
                    const latency_histogram &latencies,
                    unsigned long long bytes, long errors) {
  // An error right at the start makes a stretch of no length; 0 avoids the division.
  const double per_second = to_s > from_s ? 1 / (to_s - from_s) : 0;
  // Derived from bytes, so parts count: 1500 bytes at size 1000 are 1.5 messages.
  const double count = (double)bytes / (double)o.size;
  // From too few messages an interval gives no rate (rate_rule.h): a
  // stretch cut short by an error, or an interval shorter than the
  // messages' spacing.
  const bool rate = makes_a_rate(count, to_s - from_s);
  // An empty histogram answers 0, which must not pass for a latency.
  const bool timed = latencies.count() > 0;
  const bool json = o.json;
  const std::string messages = json ? json_figure(count * per_second, rate)
                                    : text_figure(count * per_second, rate);
  const std::string megabytes =
      json   ? json_figure((double)bytes / 1e6 * per_second, rate, "%.2f")
      : rate ? json_figure((double)bytes / 1e6 * per_second, true, "%.1f")
             : "-";
  const std::string p50 = figure(latencies.at_percentile(50), timed, json);
  const std::string p99 = figure(latencies.at_percentile(99), timed, json);
  const std::string most = figure(latencies.max(), timed, json);
  if (json) {
    std::printf("{\"interval\": [%.3f, %.3f], \"messages_per_s\": %s, "
                "\"mb_per_s\": %s, \"p50_us\": %s, \"p99_us\": %s, "
                "\"max_us\": %s, \"errors\": %ld}\n",
                from_s, to_s, messages.c_str(), megabytes.c_str(), p50.c_str(),
                p99.c_str(), most.c_str(), errors);
  } else {
    std::printf("%g-%g s: %s messages/s, %s MB/s, p50 %s us, p99 %s "
                "us, max %s us, errors %ld\n",
                from_s, to_s, messages.c_str(), megabytes.c_str(), p50.c_str(),
                p99.c_str(), most.c_str(), errors);
  }
  // A reader of a pipe sees each interval as it ends.
  (void)std::fflush(stdout);
}
