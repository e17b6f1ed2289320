/*
 * Turns samples gathered in memory into the log's lines, one interval at a time. The constructor
 * prints the head, the caller records samples and calls write_due, which writes and empties the
 * accumulators for each interval that has ended, and finish writes the remainder and the closing
 * lines. A sample counts in whichever interval is written next, so write_due has to run before a
 * sample from beyond next() is recorded.
 */
#include "hlog/hlog_writer.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "hlog/hlog_codec.h"
#include "platform/clock.h"

hlog_writer::hlog_writer(FILE *out, const options &o,
                         clock_type::time_point from, clock_type::time_point to)
    : out_(out), interval_(o.interval > 0 ? o.interval : 1), rate_(o.rate != 0),
      stream_(o.mode == "stream"), from_(from), to_(to) {
  if (out_ == nullptr) {
    return;
  }
  // The wall-clock time of the measured time's start, which aligns the
  // logs of several machines when they are merged.
  const auto wall =
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          from - clock_type::now());
  const double epoch =
      std::chrono::duration<double>(wall.time_since_epoch()).count();
  const std::time_t whole = std::chrono::system_clock::to_time_t(wall);
  // Stays empty when gmtime cannot convert the time; the StartTime line still has its seconds.
  char date[64] = "";
  const std::tm *utc = std::gmtime(&whole);
  if (utc != nullptr) {
    (void)std::strftime(date, sizeof date, "%a %b %d %H:%M:%S UTC %Y", utc);
  }
  (void)std::fprintf(out_,
                     "%s\n%s\n#[StartTime: %.3f (seconds since epoch), %s]\n"
                     "%s\n",
                     HLOG_VERSION_LINE, HLOG_UNIT_LINE, epoch, date,
                     HLOG_LEGEND_LINE);
}

hlog_writer::clock_type::time_point hlog_writer::end_of(long k) const {
  // Multiplied from the start, not added up, so rounding does not build up. With 2.5 s measured
  // and an interval of 1, k = 1, 2, 3 give 1, 2 and 2.5 s; k = 0 gives the start.
  return std::min(to_, from_ + seconds(interval_ * (double)k));
}

hlog_writer::clock_type::time_point hlog_writer::next() const {
  // Also the end of time once the interval that reaches to_ is written.
  return on() && end_of(done_) < to_ ? end_of(done_ + 1)
                                     : clock_type::time_point::max();
}

void hlog_writer::write_due(clock_type::time_point now) {
  // A late call may find several intervals due: the first takes all that was gathered, the others
  // are written empty. The test against to_ ends the loop, since past it end_of no longer grows.
  while (on() && end_of(done_) < to_ && now >= end_of(done_ + 1)) {
    write(end_of(done_), end_of(done_ + 1));
    done_++;
  }
}

void hlog_writer::write(clock_type::time_point from,
                        clock_type::time_point to) {
  const double start = std::chrono::duration<double>(from - from_).count();
  const double length = std::chrono::duration<double>(to - from).count();
  if (stream_) {
    (void)std::fprintf(out_, "%s%llu]\n", HLOG_BYTES_PREFIX, bytes_);
  }
  (void)std::fprintf(out_, "%.3f,%.3f,%.3f,%s\n", start, length,
                     latencies_.max() / 1000, hlog_encode(latencies_).c_str());
  if (rate_) {
    (void)std::fprintf(out_, "Tag=%s,%.3f,%.3f,%.3f,%s\n", HLOG_LATENESS_TAG,
                       start, length, lateness_.max() / 1000,
                       hlog_encode(lateness_).c_str());
  }
  latencies_.clear();
  lateness_.clear();
  bytes_ = 0;
  // A reader of a pipe sees each interval as it ends.
  (void)std::fflush(out_);
}

void hlog_writer::finish(clock_type::time_point end, const hlog_run &run,
                         const std::string &failure) {
  if (!on()) {
    return;
  }
  write_due(end);
  // What was measured after the last interval written, up to the end.
  if (end_of(done_) < to_ && end > end_of(done_)) {
    // A run of 10 s that fails at 3.4 s has three whole intervals written above, then one from 3 s
    // of length 0.4.
    write(end_of(done_), std::min(end, end_of(done_ + 1)));
    done_++;
  }
  if (ends_ != ENDS_NOT_SAID && !stream_) {
    (void)std::fprintf(out_, "%s%s]\n", hlog_ends_prefix(ends_),
                       hlog_encode(lag_).c_str());
  }
  if (!failure.empty()) {
    (void)std::fprintf(out_, "%s%s]\n", HLOG_FAILURE_PREFIX, failure.c_str());
  }
  (void)std::fprintf(out_, "%s\n", hlog_run_line(run).c_str());
  (void)std::fflush(out_);
}

namespace {
void unwritable(const std::string &name) {
  (void)std::fprintf(stderr, "echo_bench: --hlog: '%s' cannot be written\n",
                     name.c_str());
}
} // namespace

bool open_hlog(const std::string &name, FILE *&out) {
  out = name == "-" ? stdout : std::fopen(name.c_str(), "wb");
  if (out == nullptr) {
    unwritable(name);
  }
  return out != nullptr;
}

bool close_hlog(const std::string &name, FILE *out) {
  if (out == nullptr) {
    return true;
  }
  // The stream's error flag is sticky, so it tells of any earlier fprintf that failed; flushing or
  // closing then shows whether the buffered rest went out. Standard output is only flushed, as the
  // process may still print to it.
  const bool written =
      std::ferror(out) == 0 &&
      (out == stdout ? std::fflush(out) : std::fclose(out)) == 0;
  if (!written) {
    unwritable(name);
  }
  return written;
}
