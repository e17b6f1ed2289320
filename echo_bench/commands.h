// echo_bench's commands: the first word of a command line picks one, and
// a line without one is a run.
#ifndef BENCH_COMMANDS_H
#define BENCH_COMMANDS_H

#include <cstddef>
#include <cstdio>

struct command {
  const char *name; // its first word; null: the run, which has none
  // argv[0] the program, then the words after the command's name;
  // returns the exit status (options/exit_status.h).
  int (*run)(int argc, const char *const *argv);
  const char *synopsis; // its line of the usage
};

extern const command COMMANDS[];
extern const size_t COMMAND_COUNT;

// The command that argument, the first after the program's name (null
// when there is none), names; the run when it names none.
const command &command_named(const char *argument);

// The usage: each command's synopsis, then the run's options (USAGE).
void print_usage(FILE *to);

#endif
