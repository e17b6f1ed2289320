/*
 * Reads a command line into an options, one argument at a time, and stops at the first mistake
 * with a line that says what would have been taken. Most options that take a value are rows in
 * three tables, by whether the value is a whole number, a time or one of a few words; a row holds
 * the limits and the way to store the value, so parsing and error text draw on the same data. A
 * command may add options of its own or refuse some of a run's, and both are looked at before the
 * tables. Rules that join two options are checked only after the last argument, since the options
 * may come in either order.
 */
#include "options/bench_options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

// The limits and defaults in this text are typed by hand, so a change to a constant or a default
// in the header has to be made here as well: 16777216 is MAX_SIZE, 16 times 2 to the 20th, and
// 67108864 is MAX_WINDOW.
const char USAGE[] =
    "Drives a TCP echo server and checks every byte that comes back.\n"
    "\n"
    "  --host HOST[,HOST...] IPv4 or IPv6 address or name (default\n"
    "                        127.0.0.1); every address of each is used,\n"
    "                        the connections spread over them in turn\n"
    "  --port PORT           1 to 65535 (default 9001)\n"
    "  --mode pingpong|stream|connect\n"
    "                        pingpong: one message in flight per connection,\n"
    "                        for round-trip latency (default); stream: write\n"
    "                        as fast as the echo returns, a window ahead;\n"
    "                        connect: connect, one message, close, again\n"
    "  --connections N       1 to what the process may open (default 1)\n"
    "  --connect-rate N      open the connections at N a second (1 to\n"
    "                        1000000; default: one after another, as fast\n"
    "                        as they are made)\n"
    "  --size BYTES          message size, 1 to 16777216 (default 64)\n"
    "  --seconds S           measured time, above 0 up to 3600 (default 2)\n"
    "  --warmup S            unmeasured time first, 0 to 3600 (default 0.5)\n"
    "  --timeout S           fail when a connection awaits its echo this\n"
    "                        long with no byte back, above 0 up to 3600\n"
    "                        (default 5)\n"
    "  --connect-timeout S   fail when a connect has no answer this long,\n"
    "                        above 0 up to 3600 (default: --timeout)\n"
    "  --window BYTES        stream: how far ahead of the echo to write,\n"
    "                        --size to 67108864 (default four messages, at\n"
    "                        least 64 KiB)\n"
    "  --payload binary|text binary: every byte value (default); text:\n"
    "                        printable ASCII only\n"
    "  --arrival-times on|off\n"
    "                        on: a round trip ends when its echo arrived,\n"
    "                        where the system says (default); off: at the\n"
    "                        read, as where it cannot\n"
    "  --rate N              pingpong, connect: send N messages a second in\n"
    "                        all, each connection on a fixed schedule,\n"
    "                        latency counted from when each message was due\n"
    "                        (1 to 1000000; default: each message as soon as\n"
    "                        the last is back)\n"
    "  --interval S          also report each S seconds of the measured time\n"
    "                        on a line of its own, 0.1 to 3600\n"
    "  --histogram FILE      write the whole latency distribution there, in\n"
    "                        HdrHistogram's percentile text\n"
    "  --hlog FILE           write the round trips there as HdrHistogram's\n"
    "                        interval log, one histogram an --interval\n"
    "                        (default a second), in microseconds; stream:\n"
    "                        the bytes of each interval, its histogram empty;\n"
    "                        '-': standard output, with no report beside it\n"
    "                        (echo_bench merge FILE... reports on logs)\n"
    "  --processes N|auto    run N copies of the tool at once, each with its\n"
    "                        share of --connections and --rate, and report\n"
    "                        on them as one run (1 to 1024, auto: one a\n"
    "                        processor; default 1)\n"
    "  --align S             start the measured time, after the warm-up, on\n"
    "                        the next multiple of S seconds of the wall\n"
    "                        clock, so that runs on several machines measure\n"
    "                        the same seconds (above 0 up to 3600)\n"
    "  --cpu-pid PID         also report that local process's processor\n"
    "                        time over the measured interval (1 to 4194304)\n"
    "  --json                one JSON object instead of text\n"
    "  --help                this text\n"
    "\n"
    "Exit status: 0 every byte came back as sent; 1 a byte was lost, added,\n"
    "changed or misrouted, a connection closed or reset, an echo stalled\n"
    "for the time-out, a connect in connect mode failed, or no message\n"
    "came back at all; 2 bad options, an unknown host, more connections\n"
    "than the process may open, a connection refused, unreachable or\n"
    "unanswered in the time-out, or a --cpu-pid whose time cannot be\n"
    "read.\n";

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
  // The low bound can only be judged at the end, as the first digits of a good number may lie
  // below it. Leading zeros are taken: "0080" is 80. The value is written even when the result is
  // false, so a caller must look at the result first.
  value = v;
  return !text.empty() && v >= low;
}

// Decimal digits with at most one point: no sign, exponent, infinity or
// not-a-number, so that the value is finite and cannot be negative.
bool plain_decimal(const std::string &text, double &value) {
  size_t digits = 0, points = 0;
  for (const char c : text) {
    // A comparison adds 0 or 1. A character that is neither digit nor point is counted in neither
    // sum, so the two then fall short of the text's length.
    digits += c >= '0' && c <= '9';
    points += c == '.';
  }
  // "5." and ".5" pass; "." has no digit, "1.2.3" has two points, and "1e3" and "-1" hold a
  // character that was not counted.
  if (digits == 0 || points > 1 || digits + points != text.size()) {
    return false;
  }
  value = std::strtod(text.c_str(), nullptr);
  return true;
}

// The options, by the kind of value each takes.
struct whole_option {
  // cppcheck-suppress unusedStructMember ; read by find(), a template
  const char *name;
  // Both bounds are themselves taken.
  unsigned long long low, high;
  // A function rather than a pointer to the field, because the fields differ in type. It is called
  // only with a number already within the bounds.
  void (*set)(options &, unsigned long long);
};
// The casts to int lose nothing, since the highest bound among those fields is 4194304. A higher
// limit has to keep to what int can hold.
const whole_option WHOLE_OPTIONS[] = {
    {"--port", 1, 65535,
     [](options &o, unsigned long long n) { o.port = (int)n; }},
    {"--connections", 1, MAX_CONNECTIONS,
     [](options &o, unsigned long long n) { o.connections = (int)n; }},
    {"--size", 1, MAX_SIZE,
     [](options &o, unsigned long long n) { o.size = (size_t)n; }},
    {"--window", 1, MAX_WINDOW,
     [](options &o, unsigned long long n) { o.window = (size_t)n; }},
    {"--cpu-pid", 1, (unsigned long long)MAX_PID,
     [](options &o, unsigned long long n) { o.cpu_pid = (int)n; }},
    {"--rate", 1, MAX_RATE,
     [](options &o, unsigned long long n) { o.rate = n; }},
    {"--connect-rate", 1, MAX_RATE,
     [](options &o, unsigned long long n) { o.connect_rate = n; }},
    {"--processes", 1, MAX_PROCESSES,
     [](options &o, unsigned long long n) { o.processes = (int)n; }},
};

struct time_option {
  // cppcheck-suppress unusedStructMember ; read by find(), a template
  const char *name;
  double low;    // the least time taken, or the bound above which it starts
  bool from_low; // low itself taken
  // All the times are doubles, so a pointer to the member is enough to store them.
  double options::*field;
};
// Where 0 is not taken for --connect-timeout, --interval and --align, it is the field's default
// and means that the option was not given. The upper bound is MAX_SECONDS for each row.
const time_option TIME_OPTIONS[] = {
    {"--seconds", 0, false, &options::seconds},
    {"--warmup", 0, true, &options::warmup},
    {"--timeout", 0, false, &options::timeout},
    {"--connect-timeout", 0, false, &options::connect_timeout},
    // Shorter intervals would hold too few messages to say anything.
    {"--interval", 0.1, true, &options::interval},
    {"--align", 0, false, &options::align},
};

// The word is kept as it was typed, and parse_options later compares it with "stream".
void set_mode(options &o, const std::string &word) { o.mode = word; }
// A word other than "text" gives false, which is right only because read_value has checked it
// against the table first.
void set_payload(options &o, const std::string &word) {
  o.text = word == "text";
}
void set_arrival_times(options &o, const std::string &word) {
  o.arrival_times = word == "on";
}

struct word_option {
  // cppcheck-suppress unusedStructMember ; read by find(), a template
  const char *name;
  // Places a row leaves out are null. A row may fill all four, since count_of stops at the end of
  // the array too; a fifth word needs a larger array.
  const char *words[4]; // what it takes, up to the first null
  void (*set)(options &, const std::string &);
};
const word_option WORD_OPTIONS[] = {
    {"--mode", {"pingpong", "stream", "connect"}, set_mode},
    {"--payload", {"binary", "text"}, set_payload},
    {"--arrival-times", {"on", "off"}, set_arrival_times},
};

// How many words the option takes.
size_t count_of(const word_option &o) {
  size_t n = 0;
  while (n < sizeof o.words / sizeof o.words[0] && o.words[n] != nullptr) {
    n++;
  }
  return n;
}

// "a or b", "a, b or c".
std::string alternatives(const word_option &o) {
  const size_t n = count_of(o);
  std::string text;
  for (size_t i = 0; i < n; i++) {
    // The separator goes before each word but the first, and is " or " before the last: "pingpong,
    // stream or connect", but "on or off".
    text += std::string(i == 0 ? "" : i + 1 == n ? " or " : ", ") + o.words[i];
  }
  return text;
}

// Works on any table whose rows have a name, with the length taken from the array's type. The
// result points into the table, or is null when no row has that name.
template <typename Option, size_t N>
const Option *find(const Option (&table)[N], const std::string &name) {
  const Option *found = std::find_if(
      table, table + N, [&](const Option &o) { return name == o.name; });
  return found != table + N ? found : nullptr;
}

// Has to agree with read_value, whose last branch takes whatever is left as the host: a text
// option added here alone would overwrite the host.
bool takes_value(const std::string &name) {
  return name == "--host" || name == "--histogram" || name == "--hlog" ||
         find(WHOLE_OPTIONS, name) != nullptr ||
         find(TIME_OPTIONS, name) != nullptr ||
         find(WORD_OPTIONS, name) != nullptr;
}

// Reads the value of an option that takes one into o; false, with error
// saying why, when the value is not one it takes.
bool read_value(const std::string &name, const std::string &value, options &o,
                std::string &error) {
  const std::string quoted = name + ": '" + value + "' ";
  // Comes before the table, whose row for --processes takes digits only. Zero can stand for auto
  // because a typed number starts at 1.
  if (name == "--processes" && value == "auto") {
    o.processes = 0;
  } else if (const whole_option *w = find(WHOLE_OPTIONS, name)) {
    unsigned long long n = 0;
    if (!whole_number(value, w->low, w->high, n)) {
      error = quoted + "is not a whole number from " + std::to_string(w->low) +
              " to " + std::to_string(w->high) +
              (name == "--processes" ? ", nor auto" : "");
      return false;
    }
    w->set(o, n);
  } else if (const time_option *t = find(TIME_OPTIONS, name)) {
    double seconds = 0;
    // "0" is refused for --seconds, whose low is left out, but taken for --warmup, whose low is
    // included; "0.05" is under the low of --interval.
    if (!plain_decimal(value, seconds) || seconds < t->low ||
        (!t->from_low && seconds == t->low) || seconds > MAX_SECONDS) {
      // Formatted with %g so that the message reads "0" or "0.1"; std::to_string would write
      // 0.100000.
      char low[16];
      (void)std::snprintf(low, sizeof low, "%g", t->low);
      error = quoted + "is not a time in seconds " +
              (t->from_low ? "from " : "above ") + low + " up to 3600";
      return false;
    }
    o.*t->field = seconds;
  } else if (const word_option *word = find(WORD_OPTIONS, name)) {
    // The search ends before the null places, since comparing a string with a null pointer is
    // undefined.
    const char *const *end = word->words + count_of(*word);
    if (std::find(word->words, end, value) == end) {
      error = quoted + "is not " + alternatives(*word);
      return false;
    }
    word->set(o, value);
  } else if (value.empty()) {
    error = quoted + (name == "--host" ? "is not a host name or address"
                                       : "is not a file name");
    return false;
  } else if (name == "--histogram") {
    o.histogram = value;
  } else if (name == "--hlog") {
    o.hlog = value;
  } else {
    // Only --host can get here, as parse_options asks takes_value before it calls this.
    o.host = value;
  }
  return true;
}

} // namespace

// Expects argv without the program's or the command's name, as it starts at index 0. An option
// given twice keeps its last value. On bad, o may already hold the values read before the mistake,
// so it is not to be used then.
parse_result parse_options(int argc, const char *const *argv, options &o,
                           std::string &error, const command_options &command) {
  for (int i = 0; i < argc; i++) {
    const std::string name = argv[i];
    // Takes effect only when it is reached: a mistake further left is reported first, and a --help
    // that stands where a value is due is read as that value.
    if (name == "--help") {
      return parse_result::help;
    }
    if (name == "--json") {
      o.json = true;
      continue;
    }
    const char *const *refused_end = command.refused + command.refused_count;
    // Comes before the command's own options and the tables, so a refused name is turned away
    // whoever else would take it. --help and --json are handled above and cannot be refused this
    // way. Without refusals the range is empty and nothing matches.
    if (std::find(command.refused, refused_end, name) != refused_end) {
      error = name + ": " + command.refusal;
      return parse_result::bad;
    }
    const command_option *own =
        std::find_if(command.own, command.own + command.own_count,
                     [&](const command_option &c) { return name == c.name; });
    // The command's own options come before a run's, so one of the same name is read by the
    // command and the run's field keeps its default.
    if (own != command.own + command.own_count) {
      if (i + 1 == argc) {
        error = name + " needs a value";
        return parse_result::bad;
      }
      // Each of these readers gets the same settings pointer, untyped, so it has to know what type
      // the command put there.
      if (!own->read(argv[++i], command.settings, error)) {
        return parse_result::bad;
      }
      continue;
    }
    // Asked before the check for a value, so that an unknown name at the end is called unknown and
    // not short of a value.
    if (!takes_value(name)) {
      error = "'" + name + "' is not an option";
      return parse_result::bad;
    }
    if (i + 1 == argc) {
      error = name + " needs a value";
      return parse_result::bad;
    }
    // The next argument is taken as the value whatever it looks like: "--seconds --json" is
    // refused because "--json" is not a time.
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
  // A stream has no messages to schedule: it writes as fast as the window
  // lets it, and measures throughput, not round trips.
  if (o.rate != 0 && o.mode == "stream") {
    error = "--rate: stream mode writes as fast as the window allows and "
            "has no round trips to schedule; --rate is for pingpong";
    return parse_result::bad;
  }
  return parse_result::run;
}
