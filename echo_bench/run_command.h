// `echo_bench [options]`: one run, or with --processes several at once,
// reported as one. The command a line without a command word is.
#ifndef BENCH_RUN_COMMAND_H
#define BENCH_RUN_COMMAND_H

// The whole command line, argv[0] the program (--processes runs it
// again); returns the exit status (options/exit_status.h).
int run_command(int argc, const char *const *argv);

#endif
