// echo_bench's command line: every bad value is refused with a line that
// names the option; the edges of each range are where they say they are.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "options/bench_options.h"

namespace {

parse_result parse(std::vector<const char *> words, options &o,
                   std::string &error) {
  return parse_options((int)words.size(), words.data(), o, error);
}

// The options the words give, which must be taken.
options taken(std::vector<const char *> words) {
  options o;
  std::string error;
  EXPECT_EQ(parse(words, o, error), parse_result::run) << error;
  return o;
}

struct refused_case {
  std::vector<const char *> words;
  const char *message; // a part of the one error line
};

TEST(BenchOptions, BadValuesAreRefusedNamingTheOptionAndTheValue) {
  const refused_case cases[] = {
      {{"--size", "-5"}, "--size: '-5' is not a whole number from 1 to "},
      {{"--size", "99999999999"}, "--size: '99999999999'"},
      {{"--size", "18446744073709551617"}, "--size: '18446744073709551617'"},
      {{"--size", "1e3"}, "--size: '1e3'"},
      {{"--size", "+64"}, "--size: '+64'"},
      {{"--size", " 64"}, "--size: ' 64'"},
      {{"--size", "64x"}, "--size: '64x'"},
      {{"--size", ""}, "--size: ''"},
      {{"--size", "0"}, "--size: '0'"},
      {{"--size", "16777217"}, "from 1 to 16777216"},
      {{"--seconds", "nan"}, "--seconds: 'nan' is not a time in seconds"},
      {{"--seconds", "inf"}, "--seconds: 'inf'"},
      {{"--seconds", "-1"}, "--seconds: '-1'"},
      {{"--seconds", "0"}, "--seconds: '0'"},
      {{"--seconds", "0x10"}, "--seconds: '0x10'"},
      {{"--seconds", "1e3"}, "--seconds: '1e3'"},
      {{"--seconds", "3600.001"}, "above 0 up to 3600"},
      {{"--seconds", "1.2.3"}, "--seconds: '1.2.3'"},
      {{"--warmup", "-0.1"},
       "--warmup: '-0.1' is not a time in seconds from 0"},
      {{"--timeout", "0"}, "--timeout: '0'"},
      {{"--mode", "stream", "--window", "-1"}, "--window: '-1'"},
      {{"--window", "0"}, "--window: '0'"},
      {{"--window", "67108865"}, "from 1 to 67108864"},
      {{"--size", "1000", "--window", "999"},
       "--window: '999' is smaller than --size (1000)"},
      {{"--connections", "0"}, "--connections: '0'"},
      {{"--connections", "1000001"}, "from 1 to 1000000"},
      {{"--connect-rate", "0"}, "--connect-rate: '0' is not a whole number"},
      {{"--connect-timeout", "0"},
       "--connect-timeout: '0' is not a time in seconds above 0"},
      {{"--port", "0"}, "--port: '0'"},
      {{"--port", "65536"}, "from 1 to 65535"},
      {{"--cpu-pid", "0"}, "--cpu-pid: '0'"},
      {{"--cpu-pid", "4194305"}, "from 1 to 4194304"},
      {{"--mode", "Stream"},
       "--mode: 'Stream' is not pingpong, stream or connect"},
      {{"--payload", "ascii"}, "--payload: 'ascii' is not binary or text"},
      {{"--host", ""}, "--host: ''"},
      {{"--rate", "0"}, "--rate: '0' is not a whole number from 1 to 1000000"},
      {{"--rate", "1000001"}, "--rate: '1000001'"},
      {{"--rate", "fast"}, "--rate: 'fast'"},
      {{"--mode", "stream", "--rate", "100"}, "--rate: stream mode"},
      {{"--histogram", ""}, "--histogram: '' is not a file name"},
      {{"--hlog", ""}, "--hlog: '' is not a file name"},
      {{"--interval", "0.09"},
       "--interval: '0.09' is not a time in seconds from 0.1 up to 3600"},
      {{"--interval", "3601"}, "--interval: '3601'"},
      {{"--processes", "0"},
       "--processes: '0' is not a whole number from 1 to 1024, nor auto"},
      {{"--processes", "1025"}, "--processes: '1025'"},
      {{"--processes", "x"},
       "--processes: 'x' is not a whole number from 1 "
       "to 1024, nor auto"},
      {{"--size"}, "--size needs a value"},
      {{"--sizes", "64"}, "'--sizes' is not an option"},
      {{"64"}, "'64' is not an option"},
  };
  for (const refused_case &c : cases) {
    options o;
    std::string error;
    EXPECT_EQ(parse(c.words, o, error), parse_result::bad) << c.message;
    EXPECT_NE(error.find(c.message), std::string::npos)
        << "expected \"" << c.message << "\" in \"" << error << "\"";
  }
}

TEST(BenchOptions, ValuesAtTheEdgesOfTheirRangesAreTaken) {
  options o;
  std::string error;
  ASSERT_EQ(
      parse({"--size",        "16777216", "--window", "67108864",  "--seconds",
             "3600",          "--warmup", "0",        "--timeout", "0.01",
             "--connections", "1000000",  "--port",   "65535",     "--cpu-pid",
             "4194304",       "--mode",   "stream",   "--payload", "text",
             "--json"},
            o, error),
      parse_result::run)
      << error;
  EXPECT_EQ(o.size, MAX_SIZE);
  EXPECT_EQ(o.window, MAX_WINDOW);
  EXPECT_EQ(o.seconds, 3600);
  EXPECT_EQ(o.warmup, 0);
  EXPECT_EQ(o.timeout, 0.01);
  EXPECT_EQ(o.connections, 1000000);
  EXPECT_EQ(o.port, 65535);
  EXPECT_EQ(o.cpu_pid, MAX_PID);
  EXPECT_EQ(o.mode, "stream");
  EXPECT_TRUE(o.text);
  EXPECT_TRUE(o.json);

  const options small =
      taken({"--size", "8000", "--seconds", "0.5", "--warmup", ".25"});
  EXPECT_EQ(small.size, 8000u);
  EXPECT_EQ(small.seconds, 0.5);
  EXPECT_EQ(small.warmup, 0.25);
  // The window's range starts at one message; the rate's ends at a million.
  EXPECT_EQ(
      taken({"--mode", "stream", "--size", "1000", "--window", "1000"}).window,
      1000u);
  const options rated = taken({"--rate", "1000000", "--histogram", "h.txt",
                               "--interval", "0.1", "--mode", "connect"});
  EXPECT_EQ(rated.rate, MAX_RATE);
  EXPECT_EQ(rated.histogram, "h.txt");
  EXPECT_EQ(rated.interval, 0.1);
  EXPECT_EQ(rated.mode, "connect");
  EXPECT_EQ(taken({"--hlog", "-", "--mode", "connect"}).hlog, "-");
  // A stream logs its bytes, and so runs in several processes.
  const options streams =
      taken({"--mode", "stream", "--hlog", "-", "--processes", "2"});
  EXPECT_EQ(streams.hlog, "-");
  EXPECT_EQ(streams.processes, 2);
  EXPECT_EQ(taken({"--mode", "stream", "--processes", "auto"}).processes, 0);
  // The connect time-out is the echo's unless set; the ramp is off unless
  // asked for.
  const options plain = taken({"--timeout", "7"});
  EXPECT_EQ(connect_timeout(plain), 7);
  EXPECT_EQ(plain.connect_rate, 0u);
  const options connecting = taken({"--timeout", "7", "--connect-timeout",
                                    "0.25", "--connect-rate", "1000000"});
  EXPECT_EQ(connect_timeout(connecting), 0.25);
  EXPECT_EQ(connecting.connect_rate, 1000000u);
  EXPECT_EQ(taken({"--interval", "3600"}).interval, 3600);
  options help;
  EXPECT_EQ(parse({"--json", "--help", "--size", "-5"}, help, error),
            parse_result::help);
}

// --help's text is filled: within 79 columns, and no line of an option's
// description broken well short of the others (filled to about 72
// columns), where the next word would have fitted with room to spare.
TEST(BenchOptions, TheHelpTextIsFilled) {
  std::istringstream lines(USAGE);
  std::string line, previous;
  const size_t column = 24;
  const auto described = [column](const std::string &l) {
    return l.size() > column && l[column - 1] == ' ' && l[column] != ' ';
  };
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 79u) << line;
    const bool continued =
        described(line) && line.find_first_not_of(' ') == column;
    if (continued && described(previous)) {
      const std::string first =
          line.substr(column, line.find(' ', column) - column);
      EXPECT_GT(previous.size() + 1 + first.size(), 64u)
          << "'" << first << "' fits on: " << previous;
    }
    previous = line;
  }
}

// Each option's description in --help, its lines joined, by its name.
std::vector<std::pair<std::string, std::string>> described_options() {
  std::vector<std::pair<std::string, std::string>> found;
  std::istringstream lines(USAGE);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find_first_not_of(' ');
    if (line.compare(0, 4, "  --") == 0) {
      const size_t end = line.find(' ', 2);
      found.emplace_back(line.substr(2, end - 2),
                         end == std::string::npos ? "" : line.substr(end));
    } else if (!found.empty() && at != std::string::npos && at >= 20) {
      found.back().second += " " + line.substr(at);
    } else if (at == std::string::npos && !found.empty()) {
      break; // the exit status's paragraph follows
    }
  }
  return found;
}

// What --help states of each range is what the parser takes: both ends,
// and neither a step past the top nor one below the bottom.
TEST(BenchOptions, EveryRangeTheHelpStatesIsTheParsersOwn) {
  // The words a value needs beside it to be taken at all.
  const std::map<std::string, std::vector<const char *>> beside = {
      {"--processes", {"--connections", "1024"}},
  };
  const std::regex range("(above )?([0-9.]+) (to|up to) ([0-9.]+)");
  const auto parses = [&](const std::string &name, const std::string &value) {
    std::vector<const char *> words = {name.c_str(), value.c_str()};
    const auto more = beside.find(name);
    if (more != beside.end()) {
      words.insert(words.end(), more->second.begin(), more->second.end());
    }
    options o;
    std::string error;
    return parse(words, o, error) == parse_result::run;
  };
  // A figure as --help would write it: 0.5, 3600, 1e6 as 1000000.
  const auto text = [](double v) {
    std::ostringstream out;
    out.precision(12);
    out << v;
    return out.str();
  };
  size_t ranges = 0;
  for (const auto &[name, description] : described_options()) {
    for (std::sregex_iterator m(description.begin(), description.end(), range),
         end;
         m != end; ++m) {
      SCOPED_TRACE(name + ": " + m->str());
      ranges++;
      const bool above = (*m)[1].matched;
      const double low = std::stod((*m)[2]), high = std::stod((*m)[4]);
      const bool whole = (*m)[2].str().find('.') == std::string::npos &&
                         (*m)[4].str().find('.') == std::string::npos;
      EXPECT_TRUE(parses(name, text(high)));
      EXPECT_FALSE(parses(name, text(high + 1)));
      EXPECT_EQ(parses(name, text(low)), !above);
      if (above) {
        EXPECT_TRUE(parses(name, text(low + (whole ? 1 : 0.01))));
      } else if (low > 0) {
        EXPECT_FALSE(parses(name, text(whole ? low - 1 : low / 2)));
      }
    }
  }
  // --port, --connect-rate, --size, --seconds, --warmup, --timeout,
  // --connect-timeout, --rate, --interval, --processes, --align, --cpu-pid.
  EXPECT_GE(ranges, 12u) << "the ranges are no longer found in --help";
}

} // namespace
