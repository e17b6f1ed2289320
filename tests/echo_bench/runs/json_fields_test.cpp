// The fields of echo_bench's --json report are the ones its manual pages
// name, in both languages: every key a run prints is in the pages' JSON
// paragraph, and every field name that paragraph gives is one a run
// prints.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "bench_runs.h"
#include "child_process.h"

namespace {

using std::chrono::milliseconds;

// The names a page's JSON paragraph gives in bold (.B or .BR), from its
// opening words to the next section.
std::set<std::string> named(const std::string &page, const std::string &from) {
  std::ifstream in(std::string(SOURCE_DIR) + "/" + page);
  EXPECT_TRUE(in) << page;
  std::set<std::string> names;
  const std::regex bold(R"(^\.BR? ([a-z][a-z0-9_]*)( .*)?$)");
  std::string line;
  bool in_paragraph = false;
  while (std::getline(in, line)) {
    if (line.find(from) != std::string::npos) {
      in_paragraph = true;
    } else if (in_paragraph && line.compare(0, 3, ".SH") == 0) {
      break;
    }
    std::smatch m;
    if (in_paragraph && std::regex_match(line, m, bold)) {
      names.insert(m[1]);
    }
  }
  EXPECT_FALSE(names.empty()) << page << ": no paragraph opens with " << from;
  return names;
}

TEST(JsonFields, TheManualPagesNameEveryFieldAndNoOther) {
  const struct {
    const char *fault;
    std::vector<std::string> words;
  } runs[] = {
      {"none", {"--mode", "pingpong"}},
      {"none", {"--mode", "stream"}},
      {"none", {"--mode", "connect", "--arrival-times", "off"}},
      {"none", {"--rate", "100"}},
      {"close", {"--size", "1000"}},
  };
  std::set<std::string> keys, values;
  const std::regex key("\"([a-z0-9_]+)\": ");
  const std::regex text_value(": \"([a-z]+)\"");
  for (const auto &r : runs) {
    listener server;
    child_process faulty({FAULTY_SERVER_PATH, r.fault}, server.fd());
    std::vector<std::string> more = {"--seconds", "0.2", "--warmup", "0",
                                     "--json"};
    more.insert(more.end(), r.words.begin(), r.words.end());
    const program_run run =
        run_captured(bench_words(server, more), milliseconds(20000));
    EXPECT_EQ(run.status, std::string(r.fault) == "none" ? 0 : 1) << run.err;
    for (std::sregex_iterator m(run.out.begin(), run.out.end(), key), end;
         m != end; ++m) {
      keys.insert((*m)[1]);
    }
    for (std::sregex_iterator m(run.out.begin(), run.out.end(), text_value),
         end;
         m != end; ++m) {
      values.insert((*m)[1]);
    }
  }
  ASSERT_GT(keys.size(), 30u) << "no report was read";
  const struct {
    const char *page, *opens;
  } pages[] = {
      {"packaging/echo_bench.1.in", "one line with the fields"},
      {"packaging/es/echo_bench.1.in", "una línea con los campos"},
  };
  for (const auto &p : pages) {
    SCOPED_TRACE(p.page);
    const std::set<std::string> names = named(p.page, p.opens);
    for (const std::string &k : keys) {
      EXPECT_EQ(names.count(k), 1u) << "printed, not named: " << k;
    }
    // A name is a key, or one of the words a field holds (its
    // round_trips_end's arrival or read).
    for (const std::string &n : names) {
      EXPECT_TRUE(keys.count(n) == 1 || values.count(n) == 1)
          << "named, never printed: " << n;
    }
  }
}

// The words of the lines of a page from the one that holds from to the
// one that starts with to.
std::set<std::string> words_between(const std::string &page,
                                    const std::string &from,
                                    const std::string &to) {
  std::ifstream in(std::string(SOURCE_DIR) + "/" + page);
  EXPECT_TRUE(in) << page;
  std::set<std::string> words;
  const std::regex word("[a-z][a-z0-9_]*");
  std::string line;
  bool in_paragraph = false;
  while (std::getline(in, line)) {
    in_paragraph = in_paragraph || line.find(from) != std::string::npos;
    if (in_paragraph && line.compare(0, to.size(), to) == 0) {
      break;
    }
    for (std::sregex_iterator m(line.begin(), line.end(), word), end;
         in_paragraph && m != end; ++m) {
      words.insert(m->str());
    }
  }
  EXPECT_FALSE(words.empty()) << page << ": no paragraph holds " << from;
  return words;
}

// A capacity search's objects (the probe, the plan, each step, the
// answer): every key they print is in both pages' paragraph on them.
TEST(JsonFields, TheManualPagesNameEveryFieldOfACapacitySearch) {
  listener server;
  child_process none({FAULTY_SERVER_PATH, "none"}, server.fd());
  // A p95 objective adds its own figure to each step.
  const std::vector<std::string> more = {
      "--objective", "p99<=1s", "--objective", "p95<=1s", "--most", "20",
      "--seconds",   "0.2",     "--warmup",    "0",       "--json"};
  std::vector<std::string> words = bench_words(server, more);
  words.insert(words.end() - (long)more.size() - 2, "capacity");
  const program_run run = run_captured(words, milliseconds(60000));
  EXPECT_EQ(run.status, 0) << run.err;
  std::set<std::string> keys;
  const std::regex key("\"([a-z0-9_]+)\": ");
  for (std::sregex_iterator m(run.out.begin(), run.out.end(), key), end;
       m != end; ++m) {
    keys.insert((*m)[1]);
  }
  for (const char *object : {"probe", "search", "step", "answer", "p95_us"}) {
    ASSERT_EQ(keys.count(object), 1u) << object << " not printed: " << run.out;
  }
  const struct {
    const char *page, *opens;
  } pages[] = {
      {"packaging/echo_bench.1.in", "one object for the probe"},
      {"packaging/es/echo_bench.1.in", "un objeto para el sondeo"},
  };
  for (const auto &p : pages) {
    SCOPED_TRACE(p.page);
    const std::set<std::string> named =
        words_between(p.page, p.opens, ".B \\-\\-hlog");
    for (const std::string &k : keys) {
      EXPECT_EQ(named.count(k), 1u) << "printed, not named: " << k;
    }
  }
}

} // namespace
