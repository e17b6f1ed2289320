/*
 * Turns command-line arguments into an options object, or into one error sentence for the caller
 * to print. parse_options walks the arguments, asks takes_value whether a name needs a second
 * argument, and hands the pair to read_value, which checks the range and stores the result. A
 * check that involves two options waits until the walk is over, because they may come in either
 * order. Options that are not given keep the values the caller passed in.
 */
#include "bench_options.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

// The ranges here are plain text, separate from the limits read_value enforces, so a changed limit
// has to be changed in both places.
const char USAGE[] =
    "usage: echo_bench [options]\n"
    "Drives a TCP echo server and checks every byte that comes back.\n"
    "\n"
    "  --host HOST           IPv4 address or name (default 127.0.0.1)\n"
    "  --port PORT           1 to 65535 (default 9001)\n"
    "  --mode pingpong|stream\n"
    "                        pingpong: one message in flight per connection,\n"
    "                        for round-trip latency (default); stream: write\n"
    "                        as fast as the echo returns, a window ahead\n"
    "  --connections N       1 to 1000 (default 1)\n"
    "  --size BYTES          message size, 1 to 16777216 (default 64)\n"
    "  --seconds S           measured time, above 0 up to 3600 (default 2)\n"
    "  --warmup S            unmeasured time first, 0 to 3600 (default 0.5)\n"
    "  --timeout S           fail when a connection awaits its echo this\n"
    "                        long with no byte back, above 0 up to 3600\n"
    "                        (default 5)\n"
    "  --window BYTES        stream: how far ahead of the echo to write,\n"
    "                        --size to 67108864 (default four messages, at\n"
    "                        least 64 KiB)\n"
    "  --payload binary|text binary: every byte value (default); text:\n"
    "                        printable ASCII only\n"
    "  --cpu-pid PID         also report that local process's processor\n"
    "                        time over the measured interval (1 to 4194304)\n"
    "  --json                one JSON object instead of text\n"
    "  --help                this text\n"
    "\n"
    "Exit status: 0 every byte came back as sent; 1 a byte was lost, added,\n"
    "changed or misrouted, a connection closed, an echo stalled for the\n"
    "time-out, or no message came back at all; 2 bad options, an unknown\n"
    "host, no connection or a --cpu-pid whose time cannot be read.\n";

namespace {

// Plain decimal digits from low to high: no sign, no blank, nothing after.
bool whole_number(const std::string &text, unsigned long long low,
                  unsigned long long high, unsigned long long &value) {
  unsigned long long v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    const auto digit = (unsigned long long)(c - '0');
    // Checked before it is computed, so that no value can wrap.
    if (v > high / 10 || v * 10 + digit > high) {
      return false;
    }
    v = v * 10 + digit;
  }
  value = v;
  // Empty text passes the loop untouched and is refused here. The low limit can only be tested
  // once all digits are in, so value may already be set when this returns false; callers use it
  // only on true.
  return !text.empty() && v >= low;
}

// Decimal digits with at most one point: no sign, exponent, infinity or
// not-a-number, so that the value is finite and cannot be negative.
bool plain_decimal(const std::string &text, double &value) {
  // Counting is enough to validate: each character must be a digit or the point. So '.5' and '5.'
  // pass, while '1e3' has two digits in three characters and fails, as does '1.2.3' with its two
  // points.
  size_t digits = 0, points = 0;
  for (const char c : text) {
    digits += c >= '0' && c <= '9';
    points += c == '.';
  }
  if (digits == 0 || points > 1 || digits + points != text.size()) {
    return false;
  }
  value = std::strtod(text.c_str(), nullptr);
  return true;
}

// Each name listed here needs its own branch in read_value, whose final else stores a time-out: a
// name added only here would silently set that instead.
bool takes_value(const std::string &name) {
  static const char *const valued[] = {
      "--host",   "--port",    "--mode",   "--connections",
      "--size",   "--seconds", "--warmup", "--timeout",
      "--window", "--payload", "--cpu-pid"};
  return std::any_of(std::begin(valued), std::end(valued),
                     [&](const char *known) { return name == known; });
}

// Stores one checked value in o, or fills error and returns false with o unchanged. The three
// lambdas share the wording of the errors; whole leaves its number in n for the branch that called
// it.
bool read_value(const std::string &name, const std::string &value, options &o,
                std::string &error) {
  const std::string quoted = name + ": '" + value + "' ";
  unsigned long long n = 0;
  const auto whole = [&](unsigned long long low, unsigned long long high) {
    if (whole_number(value, low, high, n)) {
      return true;
    }
    error = quoted + "is not a whole number from " + std::to_string(low) +
            " to " + std::to_string(high);
    return false;
  };
  const auto time = [&](double &into, bool zero_allowed) {
    double t = 0;
    // Zero is accepted for the warm-up alone; '0.0' for the measured time or the time-out parses
    // well but fails here.
    if (plain_decimal(value, t) && (zero_allowed || t > 0) &&
        t <= MAX_SECONDS) {
      into = t;
      return true;
    }
    // The 3600 is spelled out in the message, so it must follow MAX_SECONDS if that changes.
    error = quoted + "is not a time in seconds " +
            (zero_allowed ? "from 0" : "above 0") + " up to 3600";
    return false;
  };
  const auto word = [&](const char *first, const char *second) {
    if (value == first || value == second) {
      return true;
    }
    error = quoted + "is not " + first + " or " + second;
    return false;
  };
  if (name == "--host") {
    if (value.empty()) {
      error = quoted + "is not a host name or address";
      return false;
    }
    o.host = value;
  } else if (name == "--port") {
    if (!whole(1, 65535)) {
      return false;
    }
    o.port = (int)n;
  } else if (name == "--mode") {
    if (!word("pingpong", "stream")) {
      return false;
    }
    o.mode = value;
  } else if (name == "--connections") {
    if (!whole(1, 1000)) {
      return false;
    }
    o.connections = (int)n;
  } else if (name == "--size") {
    if (!whole(1, MAX_SIZE)) {
      return false;
    }
    o.size = (size_t)n;
  } else if (name == "--window") {
    if (!whole(1, MAX_WINDOW)) {
      return false;
    }
    o.window = (size_t)n;
  } else if (name == "--cpu-pid") {
    if (!whole(1, (unsigned long long)MAX_PID)) {
      return false;
    }
    o.cpu_pid = (int)n;
  } else if (name == "--payload") {
    if (!word("binary", "text")) {
      return false;
    }
    o.text = value == "text";
  } else if (name == "--seconds") {
    return time(o.seconds, false);
  } else if (name == "--warmup") {
    return time(o.warmup, true);
  } else {
    return time(o.timeout, false);
  }
  return true;
}

} // namespace

// Expects argv without the program name, as main passes it. Stops at the first problem, by which
// time o may hold the options before it, so o is only fit for use when the result is run. An
// option given twice keeps its last value.
parse_result parse_options(int argc, const char *const *argv, options &o,
                           std::string &error) {
  for (int i = 0; i < argc; i++) {
    const std::string name = argv[i];
    if (name == "--help") {
      // Takes effect at once: arguments after it are not looked at, but a bad one before it has
      // already been reported.
      return parse_result::help;
    }
    if (name == "--json") {
      o.json = true;
      continue;
    }
    if (!takes_value(name)) {
      error = "'" + name + "' is not an option";
      return parse_result::bad;
    }
    if (i + 1 == argc) {
      error = name + " needs a value";
      return parse_result::bad;
    }
    // The next argument is taken as the value whatever it looks like, so '--host --json' names a
    // host '--json'. The increment keeps the loop from reading it again as an option.
    if (!read_value(name, argv[++i], o, error)) {
      return parse_result::bad;
    }
  }
  // Stream mode writes whole messages only: a window smaller than one
  // would never let a byte go.
  if (o.window != 0 && o.window < o.size) {
    error = "--window: '" + std::to_string(o.window) +
            "' is smaller than --size (" + std::to_string(o.size) +
            "): not one message would fit";
    return parse_result::bad;
  }
  return parse_result::run;
}
