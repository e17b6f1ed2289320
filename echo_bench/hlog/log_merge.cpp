#include "hlog/log_merge.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <iterator>
#include <limits>
#include <map>

#include "hlog/hlog_codec.h"
#include "hlog/hlog_format.h"
#include "measure/interval_report.h"
#include "verify/echo_verdict.h"

namespace {

// An interval's end read back from the log's three decimals may fall a
// hair short of the slot it ends.
const double ROUNDING = 1e-6;

// Stretches within this of each other are one: a StartTime is written to
// the millisecond.
const double TOUCHING = 1e-3;

double last_interval_end(const hlog_log &l) {
  return l.intervals.empty()
             ? l.start
             : l.intervals.back().start + l.intervals.back().length;
}

// From a log's StartTime to its end; a log still being written has none.
time_span span_of(const hlog_log &l) {
  return {l.start, l.closed
                       ? std::max(l.start + l.run.seconds, last_interval_end(l))
                       : std::numeric_limits<double>::max()};
}

// The stretches of the logs that have a StartTime (closed only: those
// whose figures the report adds up).
std::vector<time_span> stretches_of_logs(const std::vector<hlog_log> &logs,
                                         bool closed_only) {
  std::vector<time_span> spans;
  for (const hlog_log &l : logs) {
    if (l.started && (l.closed || !closed_only)) {
      spans.push_back(span_of(l));
    }
  }
  return stretches_of(spans);
}

// Where the round trips ended is the whole's where every run's log says
// it alike: their lags then add up, and give the report's line as one
// run's does. Logs of before, or that differ, say nothing of it.
void merge_ends(const std::vector<hlog_log> &logs, merged_run &m) {
  int ends = -1;
  latency_histogram lag;
  for (const hlog_log &l : logs) {
    if (l.closed) {
      if (ends >= 0 && l.ends != ends) {
        return;
      }
      ends = l.ends;
      lag.add(l.lag);
    }
  }
  if (ends <= ENDS_NOT_SAID) {
    return;
  }
  m.ends = ends;
  m.lag = lag;
  m.f.round_trips_end_said = true;
  m.f.arrival_times = ends == ENDS_AT_ARRIVAL;
  m.o.arrival_times = ends != ENDS_AT_READ_AS_ASKED;
  if (lag.count() == 0) {
    return;
  }
  if (m.f.arrival_times) {
    m.f.receive_lag_p50_us = lag.at_percentile(50);
    m.f.receive_lag_p99_us = lag.at_percentile(99);
    m.f.receive_lag_max_us = lag.max();
  } else {
    m.f.woke_late_p99_us = lag.at_percentile(99);
    m.f.woke_late_max_us = lag.max();
  }
}

// The runs merged: connections, rates, messages and bytes, errors and the
// tools' processor time add up; the whole's time is from the earliest
// start to the latest end, or where the logs leave gaps between them, the
// time they cover, with the rate asked over it.
void merge_runs(const std::vector<hlog_log> &logs, bool json, merged_run &m) {
  bool cpu_read = true, any = false;
  double client_cpu = 0, asked = 0;
  int server_cpu_read = 0;
  m.o.connections = 0;
  m.o.json = json;
  for (const hlog_log &l : logs) {
    if (!l.closed) {
      continue;
    }
    if (!any) {
      m.o.mode = l.run.mode;
      m.o.size = (size_t)l.run.size;
      m.from = l.start;
      m.to = l.start;
      any = true;
    }
    m.o.connections += l.run.connections;
    m.o.rate += l.run.rate;
    asked += (double)l.run.rate * l.run.seconds;
    m.f.bytes += l.run.bytes;
    m.f.errors += l.run.errors;
    if (m.f.first_error.empty()) {
      m.f.first_error = l.failure;
      // The logs carry the failure as said: where it came, with it.
      m.f.failed_in_warmup = said_in_the_warmup(l.failure);
    }
    cpu_read = cpu_read && l.run.client_cpu >= 0;
    client_cpu += l.run.client_cpu;
    // Several runs may have watched the same server: its time is not
    // theirs to add, and is reported when one run read it.
    if (l.run.server_cpu >= 0) {
      server_cpu_read++;
      m.f.server_cpu = l.run.server_cpu;
    }
    m.processes += l.run.processes;
    m.latencies.add(l.latencies);
    m.lateness.add(l.lateness);
    m.from = std::min(m.from, l.start);
    m.to = std::max(m.to, l.start + l.run.seconds);
  }
  if (server_cpu_read != 1) {
    m.f.server_cpu = -1;
  }
  m.f.client_cpu = cpu_read ? client_cpu : -1;
  m.f.seconds = m.to - m.from;
  m.f.processes = m.processes;
  merge_ends(logs, m);
  m.covered = stretches_of_logs(logs, true);
  if (m.covered.size() > 1) {
    // Runs one after another asked their rates one after another: the
    // gaps between them neither slow the rate nor ask more of it.
    m.f.seconds = 0;
    for (const time_span &s : m.covered) {
      m.f.seconds += s.to - s.from;
    }
    m.o.rate = (unsigned long long)std::llround(asked / m.f.seconds);
  }
}

// The whole's intervals: each stretch's begin where it begins, one after
// the other in the order of time, numbered on from those of the stretch
// before it.
class slotting {
public:
  slotting(std::vector<time_span> stretches, double slot)
      : stretches_(std::move(stretches)), slot_(slot) {
    long first = 0;
    for (const time_span &s : stretches_) {
      first_.push_back(first);
      // A stretch still being written is the last.
      if (s.to < std::numeric_limits<double>::max()) {
        first +=
            std::max(1L, (long)std::ceil((s.to - s.from) / slot_ - ROUNDING));
      }
    }
  }
  size_t stretches() const { return stretches_.size(); }
  // The slot that time t is in; rounding: how far short of a slot's end
  // counts as at its end.
  long at(double t, double rounding = 0) const {
    const size_t k = stretch_at(t);
    return first_[k] +
           std::max(0L, (long)std::floor((t - stretches_[k].from) / slot_ +
                                         rounding));
  }
  // Where slot begins, seconds since the epoch; the stretch it is in.
  double start(long slot, size_t &k) const {
    k = 0;
    while (k + 1 < first_.size() && first_[k + 1] <= slot) {
      k++;
    }
    return stretches_[k].from + (double)(slot - first_[k]) * slot_;
  }

  // The stretch that time t is in (the first, before it).
  size_t stretch_at(double t) const {
    size_t k = 0;
    while (k + 1 < stretches_.size() &&
           stretches_[k + 1].from <= t + TOUCHING) {
      k++;
    }
    return k;
  }

private:
  std::vector<time_span> stretches_;
  std::vector<long> first_;
  double slot_;
};

// The earliest StartTime of the logs that have one.
double earliest(const std::vector<hlog_log> &logs) {
  double from = std::numeric_limits<double>::max();
  for (const hlog_log &l : logs) {
    if (l.started) {
      from = std::min(from, l.start);
    }
  }
  return from;
}

} // namespace

std::vector<time_span> stretches_of(std::vector<time_span> spans) {
  std::sort(
      spans.begin(), spans.end(),
      [](const time_span &a, const time_span &b) { return a.from < b.from; });
  std::vector<time_span> stretches;
  for (const time_span &s : spans) {
    if (!stretches.empty() && s.from <= stretches.back().to + TOUCHING) {
      stretches.back().to = std::max(stretches.back().to, s.to);
    } else {
      stretches.push_back(s);
    }
  }
  return stretches;
}

bool combinable(const std::vector<hlog_log> &logs, std::string &why) {
  for (const hlog_log &l : logs) {
    const hlog_run &first = logs[0].run;
    if (l.run.mode != first.mode || l.run.size != first.size) {
      why = l.name + ":" + std::to_string(l.run_line) + ": a run of " +
            l.run.mode + " x " + std::to_string(l.run.size) + " B, not " +
            first.mode + " x " + std::to_string(first.size) + " B as in " +
            logs[0].name;
      return false;
    }
  }
  return true;
}

void log_merge::print_written() {
  double slot = 0;
  long until = LONG_MAX;
  const double from = earliest(logs_);
  bool all_closed = true;
  for (const hlog_log &l : logs_) {
    if (!l.started) {
      return;
    }
    all_closed = all_closed && l.closed;
    if (l.intervals.size() >= 2) {
      slot = l.intervals[0].length;
    }
  }
  if (slot <= 0) {
    return;
  }
  const slotting slots(stretches_of_logs(logs_, false), slot);
  for (const hlog_log &l : logs_) {
    if (l.closed) {
      continue;
    }
    // A log's next interval begins where its last one ended: every slot
    // that ends by then has all of it that it will get.
    const double written = l.intervals.empty() ? from : last_interval_end(l);
    until = std::min(until, slots.at(written, ROUNDING));
  }
  // Once every log has ended, the last slot is the whole's end, as
  // finish() prints it.
  print_slots(slot, until, all_closed);
}

void log_merge::print_slots(double slot, long until, bool ended) {
  const double from = earliest(logs_);
  const slotting slots(stretches_of_logs(logs_, false), slot);
  std::map<long, std::vector<const hlog_interval *>> by_slot;
  std::map<long, long> errors;
  // Each stretch's last slot ends where its last interval does: at the
  // time its runs were asked for as their logs write it, not at the hair
  // more that their clocks measured.
  std::vector<double> ends(slots.stretches(),
                           ended ? -std::numeric_limits<double>::max()
                                 : std::numeric_limits<double>::max());
  next_.resize(logs_.size(), 0);
  for (size_t k = 0; k < logs_.size(); k++) {
    const hlog_log &l = logs_[k];
    if (ended && l.started) {
      double &end = ends[slots.stretch_at(l.start)];
      end = std::max(end, last_interval_end(l));
    }
    // A log's intervals come in the order of time: each is looked at
    // until it is printed, not again on every call of a long run.
    for (; next_[k] < l.intervals.size(); next_[k]++) {
      const hlog_interval &i = l.intervals[next_[k]];
      const long s = slots.at(i.start + i.length / 2);
      if (s >= until) {
        break;
      }
      if (s >= printed_) {
        by_slot[s].push_back(&i);
      }
    }
    if (l.closed && l.run.errors > 0) {
      // A run ends at its first error: counted in the interval it ended
      // in, the last, cut short there.
      const long s =
          slots.at(l.intervals.empty() ? l.start
                                       : l.intervals.back().start +
                                             l.intervals.back().length / 2);
      if (s >= printed_ && s < until) {
        errors[s] += l.run.errors;
      }
    }
  }
  for (const auto &e : errors) {
    by_slot[e.first];
  }
  options o;
  o.json = json_;
  o.size = size_;
  latency_histogram latencies;
  for (const auto &s : by_slot) {
    latencies.clear();
    unsigned long long bytes = 0;
    for (const hlog_interval *i : s.second) {
      if (!i->late) {
        const unsigned long long before = latencies.count();
        std::string why; // read once already: it decodes
        (void)hlog_decode(i->histogram, latencies, why);
        bytes += i->bytes >= 0 ? (unsigned long long)i->bytes
                               : (latencies.count() - before) * o.size;
      }
    }
    size_t k = 0;
    const double start = slots.start(s.first, k) - from;
    const double end = std::min(start + slot, ends[k] - from);
    const auto found = errors.find(s.first);
    print_interval(o, start, std::max(start, end), latencies, bytes,
                   found == errors.end() ? 0 : found->second);
    printed_ = s.first + 1;
  }
}

void log_merge::figures(merged_run &m) const { merge_runs(logs_, json_, m); }

void log_merge::finish(merged_run &m) {
  merge_runs(logs_, json_, m);
  double slot = 0;
  for (const hlog_log &l : logs_) {
    for (const hlog_interval &i : l.intervals) {
      slot = std::max(slot, i.length);
    }
  }
  if (slot > 0 && earliest(logs_) < std::numeric_limits<double>::max()) {
    print_slots(slot, LONG_MAX, true);
  }
  say_coverage(m, slot);
  // What the report's rule of a run cut short needs (rate_rule.h).
  m.f.asked_seconds = asked_;
  print_report(m.o, m.f, {m.latencies, m.lateness});
}

// Logs that began or ended apart (machines or pods started seconds apart)
// leave the whole's first and last intervals with part of the load: said,
// with how much of the whole each log covers. A tenth of an interval
// apart is what starting processes at once takes. Runs asked to measure
// the same seconds that measured more stopped late, their tool held up:
// their ends are compared where they were asked to be. Logs that do not
// overlap at all (runs one after another) are said once as such: each
// stretch apart is whole, and only one of several logs can be uneven.
void log_merge::say_coverage(const merged_run &m, double slot) const {
  // Logs with a closing line but no StartTime cover no time.
  if (m.covered.empty()) {
    return;
  }
  const double apart = (slot > 0 ? slot : 1) / 10;
  const auto ends = [this](const hlog_log &l) {
    return l.start +
           (asked_ > 0 ? std::min(l.run.seconds, asked_) : l.run.seconds);
  };
  const slotting stretches(m.covered, slot > 0 ? slot : 1);
  std::vector<double> to;
  for (const time_span &s : m.covered) {
    to.push_back(s.from);
  }
  for (const hlog_log &l : logs_) {
    if (l.closed) {
      double &end = to[stretches.stretch_at(l.start)];
      end = std::max(end, ends(l));
    }
  }
  bool even = true;
  int closed = 0;
  for (const hlog_log &l : logs_) {
    if (l.closed) {
      closed++;
      const size_t k = stretches.stretch_at(l.start);
      even = even && l.start - m.covered[k].from <= apart &&
             to[k] - ends(l) <= apart;
    }
  }
  const double whole = m.f.seconds;
  if (closed < 2 || whole <= 0) {
    return;
  }
  if (m.covered.size() > 1) {
    double gaps = 0;
    for (size_t k = 1; k < m.covered.size(); k++) {
      gaps += m.covered[k].from - m.covered[k - 1].to;
    }
    const std::string stretched =
        m.covered.size() > 2 ? std::to_string(m.covered.size()) + " stretches, "
                             : std::string();
    (void)std::fprintf(stderr,
                       "%sthe logs do not overlap: %s%.3f s apart%s; the "
                       "rate is over the %.3f s they cover\n",
                       says_.c_str(), stretched.c_str(), gaps,
                       m.covered.size() > 2 ? " in all" : "", whole);
  }
  if (even) {
    return;
  }
  (void)std::fprintf(stderr,
                     "%sthe logs do not cover the same seconds: the "
                     "intervals at either end hold part of the load\n",
                     says_.c_str());
  for (const hlog_log &l : logs_) {
    if (l.closed) {
      const double begins = l.start - m.from;
      (void)std::fprintf(
          stderr,
          "%s  %s: %.3f s of the whole's %.3f s (%.0f %%), from %.3f "
          "s to %.3f s\n",
          says_.c_str(), l.name.c_str(), l.run.seconds, whole,
          100 * l.run.seconds / whole, begins, begins + l.run.seconds);
    }
  }
}

void write_merged_log(FILE *out, const std::vector<hlog_log> &logs,
                      const merged_run &m) {
  const auto whole = (std::time_t)m.from;
  char date[64] = "";
  const std::tm *utc = std::gmtime(&whole);
  if (utc != nullptr) {
    (void)std::strftime(date, sizeof date, "%a %b %d %H:%M:%S UTC %Y", utc);
  }
  (void)std::fprintf(out,
                     "%s\n%s\n#[StartTime: %.3f (seconds since epoch), %s]\n"
                     "%s\n",
                     HLOG_VERSION_LINE, HLOG_UNIT_LINE, m.from, date,
                     HLOG_LEGEND_LINE);
  std::vector<const hlog_interval *> intervals;
  for (const hlog_log &l : logs) {
    std::transform(l.intervals.begin(), l.intervals.end(),
                   std::back_inserter(intervals),
                   [](const hlog_interval &i) { return &i; });
  }
  std::stable_sort(intervals.begin(), intervals.end(),
                   [](const hlog_interval *a, const hlog_interval *b) {
                     return a->start < b->start;
                   });
  for (const hlog_interval *i : intervals) {
    latency_histogram h;
    std::string why; // read once already: it decodes
    (void)hlog_decode(i->histogram, h, why);
    if (i->bytes >= 0) {
      (void)std::fprintf(out, "%s%lld]\n", HLOG_BYTES_PREFIX, i->bytes);
    }
    (void)std::fprintf(
        out, "%s%.3f,%.3f,%.3f,%s\n",
        i->late ? (std::string("Tag=") + HLOG_LATENESS_TAG + ",").c_str() : "",
        i->start - m.from, i->length, h.max() / 1000, i->histogram.c_str());
  }
  const std::string run_prefix = "#[echo_bench run: ";
  for (size_t k = 0; k < logs.size(); k++) {
    if (logs[k].closed) {
      (void)std::fprintf(
          out, "#[echo_bench process %zu: %s\n", k + 1,
          hlog_run_line(logs[k].run).substr(run_prefix.size()).c_str());
    }
  }
  if (m.ends != ENDS_NOT_SAID) {
    (void)std::fprintf(out, "%s%s]\n", hlog_ends_prefix(m.ends),
                       hlog_encode(m.lag).c_str());
  }
  if (!m.f.first_error.empty()) {
    (void)std::fprintf(out, "%s%s]\n", HLOG_FAILURE_PREFIX,
                       m.f.first_error.c_str());
  }
  hlog_run r;
  r.mode = m.o.mode;
  r.connections = m.o.connections;
  r.size = m.o.size;
  r.rate = m.o.rate;
  r.seconds = m.f.seconds;
  r.bytes = m.f.bytes;
  r.errors = m.f.errors;
  r.client_cpu = m.f.client_cpu;
  r.server_cpu = m.f.server_cpu;
  r.processes = m.processes;
  (void)std::fprintf(out, "%s\n", hlog_run_line(r).c_str());
}
