/*
 * Reads one interval log line by line and refuses it at the first line that breaks the rules,
 * naming file and line. The unit and StartTime must come before the first interval, and the
 * closing line must be the last. Histograms are decoded into the log's latencies or, for tagged
 * lines, its lateness, while the intervals are also kept one by one. The caller's log is assigned
 * only once the whole file has passed.
 */
#include "hlog_reader.h"

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "hlog_codec.h"

namespace {

bool starts_with(const std::string &text, const char *prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// A finite decimal number, the whole of text, not below 0.
bool number(const std::string &text, double &value) {
  // strtod would skip leading blanks, so they are refused first.
  if (text.empty() || text.find_first_of(" \t") != std::string::npos) {
    return false;
  }
  char *end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // strtod also accepts "inf" and "nan", and gives infinity on overflow; isfinite refuses these.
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
    // The first three fields end at a comma; the fourth takes the rest of the line.
    const size_t comma = i < 3 ? line.find(',', from) : line.size();
    if (comma == std::string::npos) {
      why = "not an interval's line (start,length,max,histogram)";
      return false;
    }
    fields[i] = line.substr(from, comma - from);
    from = comma + 1;
  }
  // Checked to be a number, then dropped: the interval keeps no maximum.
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

bool read_hlog(const std::string &name, hlog_log &log, std::string &why) {
  // Binary, so that line ends arrive as they are in the file; a '\r' is taken off below.
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    why = name + ": cannot be read";
    return false;
  }
  hlog_log read;
  read.name = name;
  bool unit = false, started = false, closed = false;
  // Below 0 means no BaseTime seen; number() lets no negative one through.
  double base = -1;
  int number_of_line = 0;
  std::string line;
  const auto refuse = [&](const std::string &what) {
    why = name + ":" + std::to_string(number_of_line) + ": " + what;
    return false;
  };
  // After a final newline the next getline fails and ends the loop, so eof() inside it means text
  // without a newline.
  while (std::getline(in, line)) {
    number_of_line++;
    // A line with no end is what was being written when the log stopped.
    if (in.eof()) {
      return refuse("the last line is cut short");
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // Comes before blank lines are skipped, so even a blank line after the closing line is
    // refused.
    if (closed) {
      // `>>` in a script: two runs that did not run at the same time.
      return refuse(line == HLOG_VERSION_LINE
                        ? "another run's log after this one's closing line: "
                          "two runs in one file, appended; give each run a "
                          "file of its own"
                        : "a line after the log's closing line");
    }
    if (line.empty() || line == HLOG_LEGEND_LINE) {
      continue;
    }
    if (line == HLOG_UNIT_LINE) {
      unit = true;
    } else if (starts_with(line, "#[Values in ")) {
      return refuse("values in another unit than echo_bench's microseconds");
    } else if (starts_with(line, "#[StartTime: ")) {
      if (!time_of(line, "#[StartTime: ", read.start)) {
        return refuse("a StartTime that is not a number");
      }
      started = true;
    } else if (starts_with(line, "#[BaseTime: ")) {
      if (!time_of(line, "#[BaseTime: ", base)) {
        return refuse("a BaseTime that is not a number");
      }
    } else if (starts_with(line, "#[echo_bench run: ")) {
      if (!read_hlog_run_line(line, read.run)) {
        return refuse("a closing line that cannot be read");
      }
      read.run_line = number_of_line;
      closed = true;
    } else if (starts_with(line, HLOG_FAILURE_PREFIX) && line.back() == ']') {
      const size_t from = std::char_traits<char>::length(HLOG_FAILURE_PREFIX);
      // Drops the final bracket: "#[echo_bench failure: x]" has 24 characters and its prefix 22,
      // which leaves 24 - 1 - 22 = 1. The prefix ends in a space, so a line ending in "]" is
      // longer and the count cannot wrap below 0.
      read.failure = line.substr(from, line.size() - 1 - from);
    } else if (line[0] == '#') {
      continue; // a comment
    } else {
      if (!unit) {
        return refuse("no unit stated before the intervals: not a log of "
                      "echo_bench's microseconds");
      }
      if (!started) {
        return refuse("an interval before the log's StartTime");
      }
      hlog_interval interval;
      std::string what;
      latency_histogram &into =
          starts_with(line, "Tag=") ? read.lateness : read.latencies;
      if (!read_interval(line, interval, into, what)) {
        return refuse(what);
      }
      // Makes the start absolute, so that logs can be aligned: 2.5 after a StartTime of 1000
      // becomes 1002.5. A BaseTime read before this line takes StartTime's place, even when it is
      // 0.
      interval.start += base >= 0 ? base : read.start;
      read.intervals.push_back(interval);
    }
  }
  if (in.bad()) {
    return refuse("cannot be read to its end");
  }
  if (!closed) {
    return refuse("the log is cut short: it has no closing line "
                  "(#[echo_bench run: ...])");
  }
  log = std::move(read);
  return true;
}
