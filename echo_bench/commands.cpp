/*
 * Looks a command up by its exact first word in one static table, which the usage text is printed
 * from as well.
 */
#include "commands.h"

#include <cstring>

#include "capacity/capacity_command.h"
#include "hlog/merge_command.h"
#include "options/bench_options.h"
#include "run_command.h"

// The nameless run must stay first: lookup skips entry 0 and falls back to it.
const command COMMANDS[] = {
    {nullptr, run_command, "echo_bench [options]"},
    {"merge", merge_command,
     "echo_bench merge [--json] [--histogram FILE] LOG..."},
    {"capacity", capacity_command,
     "echo_bench capacity --objective pP<=BOUND [...] [options]"},
};
const size_t COMMAND_COUNT = sizeof COMMANDS / sizeof COMMANDS[0];

const command &command_named(const char *argument) {
  // From 1, since strcmp must not be given entry 0's null name.
  for (size_t i = 1; argument != nullptr && i < COMMAND_COUNT; i++) {
    if (std::strcmp(argument, COMMANDS[i].name) == 0) {
      return COMMANDS[i];
    }
  }
  return COMMANDS[0];
}

void print_usage(FILE *to) {
  // Seven spaces match the width of "usage: ", so the synopses line up.
  for (size_t i = 0; i < COMMAND_COUNT; i++) {
    (void)std::fprintf(to, "%s%s\n", i == 0 ? "usage: " : "       ",
                       COMMANDS[i].synopsis);
  }
  (void)std::fputs(USAGE, to);
}
