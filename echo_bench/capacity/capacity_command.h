// `echo_bench capacity --objective pP<=BOUND [...] [options]`: how many
// messages a second the server echoes within the objective, found by
// open-loop runs of the tool one after another (capacity_search.h), each
// with every byte verified. One line (with --json, one object) a step as
// it ends, then the answer.
#ifndef BENCH_CAPACITY_COMMAND_H
#define BENCH_CAPACITY_COMMAND_H

extern const char CAPACITY_USAGE[];

// argv[0] the program (whose copies run a step's processes, --processes),
// then the arguments after "capacity"; returns the exit status: 0 the
// search ended with an answer, 1 a step failed verification, 2 bad
// arguments or a set-up that failed, 128 + the signal that stopped a
// step's processes.
int capacity_command(int argc, const char *const *argv);

#endif
