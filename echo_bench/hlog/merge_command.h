// `echo_bench merge [--json] [--histogram FILE] LOG...`: the interval logs
// of runs made at once, on one machine or many (--hlog), as one run's
// report: one line for each interval of the whole, the logs aligned by the
// times they started, then the report as a run prints it, and with
// --histogram the whole distribution. A log that cannot be merged is
// refused, file and line named, before anything is printed.
#ifndef BENCH_MERGE_COMMAND_H
#define BENCH_MERGE_COMMAND_H

extern const char MERGE_USAGE[];

// argv[0] the program, then the arguments after "merge"; returns the exit
// status: 0 every run passed, 1 one failed, 2 bad arguments or a log that
// cannot be merged.
int merge_command(int argc, const char *const *argv);

#endif
