#include "hlog/hlog_reader.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "hlog/hlog_codec.h"

namespace {

// The next line, its end taken off: 1, or 0 at the end of the file, or -1
// where the file ends inside a line.
int next_line(FILE *in, std::string &line) {
  line.clear();
  int c;
  while ((c = getc(in)) != EOF) {
    if (c == '\n') {
      return 1;
    }
    line.push_back((char)c);
  }
  return line.empty() ? 0 : -1;
}

// No run is this long: a start this far from zero is not a time into one.
constexpr double ONE_YEAR_S = 365.0 * 24 * 3600;

bool starts_with(const std::string &text, const char *prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// A finite decimal number, the whole of text, not below 0.
bool number(const std::string &text, double &value) {
  if (text.empty() || text.find_first_of(" \t") != std::string::npos) {
    return false;
  }
  char *end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return *end == '\0' && std::isfinite(value) && value >= 0;
}

// "#[StartTime: 1734412345.678 (seconds since epoch), ...]": the number.
bool time_of(const std::string &line, const char *prefix, double &t) {
  const size_t from = std::char_traits<char>::length(prefix);
  const size_t end = line.find(' ', from);
  return end != std::string::npos && number(line.substr(from, end - from), t);
}

// An interval's line: [Tag=TAG,]start,length,max,histogram.
bool read_interval(std::string line, hlog_interval &interval,
                   latency_histogram &into, std::string &why) {
  const std::string tag = std::string("Tag=") + HLOG_LATENESS_TAG + ",";
  interval.late = starts_with(line, tag.c_str());
  if (interval.late) {
    line.erase(0, tag.size());
  } else if (starts_with(line, "Tag=")) {
    why = "a tag echo_bench does not write";
    return false;
  }
  std::string fields[4];
  size_t from = 0;
  for (int i = 0; i < 4; i++) {
    const size_t comma = i < 3 ? line.find(',', from) : line.size();
    if (comma == std::string::npos) {
      why = "not an interval's line (start,length,max,histogram)";
      return false;
    }
    fields[i] = line.substr(from, comma - from);
    from = comma + 1;
  }
  double max = 0;
  if (!number(fields[0], interval.start) ||
      !number(fields[1], interval.length) || !number(fields[2], max)) {
    why = "an interval's start, length or maximum is not a number";
    return false;
  }
  interval.histogram = fields[3];
  return hlog_decode(fields[3], into, why);
}

} // namespace

bool hlog_parser::ends_said(const std::string &text) {
  for (const int ends :
       {ENDS_AT_ARRIVAL, ENDS_AT_READ, ENDS_AT_READ_AS_ASKED}) {
    if (starts_with(text, hlog_ends_prefix(ends))) {
      log_->ends = ends;
      return true;
    }
  }
  return false;
}

bool hlog_parser::refuse(const std::string &what, std::string &why) const {
  why = log_->name + ":" + std::to_string(lines_) + ": " + what;
  return false;
}

bool hlog_parser::line(std::string text, std::string &why) {
  lines_++;
  if (!text.empty() && text.back() == '\r') {
    text.pop_back();
  }
  if (log_->closed) {
    // `>>` in a script: two runs that did not run at the same time.
    return refuse(text == HLOG_VERSION_LINE
                      ? "another run's log after this one's closing line: "
                        "two runs in one file, appended; give each run a "
                        "file of its own"
                      : "a line after the log's closing line",
                  why);
  }
  if (text.empty() || text == HLOG_LEGEND_LINE) {
    return true;
  }
  if (text == HLOG_UNIT_LINE) {
    unit_ = true;
  } else if (starts_with(text, "#[Values in ")) {
    return refuse("values in another unit than echo_bench's microseconds", why);
  } else if (starts_with(text, "#[StartTime: ")) {
    if (!time_of(text, "#[StartTime: ", log_->start)) {
      return refuse("a StartTime that is not a number", why);
    }
    log_->started = true;
  } else if (starts_with(text, "#[BaseTime: ")) {
    if (!time_of(text, "#[BaseTime: ", base_)) {
      return refuse("a BaseTime that is not a number", why);
    }
  } else if (starts_with(text, "#[echo_bench run: ")) {
    if (!read_hlog_run_line(text, log_->run)) {
      return refuse("a closing line that cannot be read", why);
    }
    log_->run_line = lines_;
    log_->closed = true;
  } else if (starts_with(text, HLOG_BYTES_PREFIX)) {
    const size_t from = std::char_traits<char>::length(HLOG_BYTES_PREFIX);
    const std::string digits =
        text.back() == ']' ? text.substr(from, text.size() - 1 - from) : "";
    if (digits.empty() || digits.size() > 18 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return refuse("an interval's bytes that are not a number", why);
    }
    bytes_ = std::strtoll(digits.c_str(), nullptr, 10);
  } else if (ends_said(text)) {
    const std::string prefix = hlog_ends_prefix(log_->ends);
    std::string what;
    latency_histogram lag;
    if (text.back() != ']' ||
        !hlog_decode(
            text.substr(prefix.size(), text.size() - 1 - prefix.size()), lag,
            what)) {
      return refuse("where the round trips ended, with a histogram that "
                    "cannot be read: " +
                        what,
                    why);
    }
    log_->lag = lag;
  } else if (starts_with(text, HLOG_FAILURE_PREFIX) && text.back() == ']') {
    const size_t from = std::char_traits<char>::length(HLOG_FAILURE_PREFIX);
    log_->failure = text.substr(from, text.size() - 1 - from);
  } else if (text[0] == '#') {
    return true; // a comment
  } else {
    if (!unit_) {
      return refuse("no unit stated before the intervals: not a log of "
                    "echo_bench's microseconds",
                    why);
    }
    if (!log_->started) {
      return refuse("an interval before the log's StartTime", why);
    }
    hlog_interval interval;
    std::string what;
    latency_histogram &into =
        starts_with(text, "Tag=") ? log_->lateness : log_->latencies;
    if (!read_interval(text, interval, into, what)) {
      return refuse(what, why);
    }
    // Without a BaseTime the starts are the log's own seconds, as ours
    // are; a start of a year or more is a time since the epoch already,
    // as a writer that states its StartTime alone writes them.
    const double base = base_ >= 0                     ? base_
                        : interval.start >= ONE_YEAR_S ? 0
                                                       : log_->start;
    interval.start += base;
    if (!interval.late) {
      interval.bytes = bytes_;
      bytes_ = -1;
    }
    log_->intervals.push_back(interval);
  }
  return true;
}

bool hlog_parser::end(std::string &why) {
  return log_->closed || refuse("the log is cut short: it has no closing line "
                                "(#[echo_bench run: ...])",
                                why);
}

bool read_hlog(const std::string &name, hlog_log &log, std::string &why) {
  // The C library's streams, not the C++ ones: a build with the C++ runtime
  // linked in (the container image's) then leaves its locales out.
  FILE *in = fopen(name.c_str(), "rb");
  if (in == nullptr) {
    why = name + ": cannot be read";
    return false;
  }
  hlog_log read;
  hlog_parser parser(read, name);
  std::string line;
  int got = 0;
  bool parsed = true;
  while (parsed && (got = next_line(in, line)) == 1) {
    parsed = parser.line(line, why);
  }
  const bool failed = ferror(in) != 0;
  (void)fclose(in); // read only: nothing is lost at its close
  if (!parsed) {
    return false;
  }
  if (failed) {
    why = name + ":" + std::to_string(parser.lines_read()) +
          ": cannot be read to its end";
    return false;
  }
  // A line with no end is what was being written when the log stopped.
  if (got < 0) {
    why = name + ":" + std::to_string(parser.lines_read() + 1) +
          ": the last line is cut short";
    return false;
  }
  if (!parser.end(why)) {
    return false;
  }
  log = std::move(read);
  return true;
}
