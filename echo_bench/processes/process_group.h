// echo_bench --processes N: one echo_bench is one thread, on one processor;
// this runs N copies of it at once, each with its share of --connections,
// --rate and --connect-rate (shares that add up exactly), each writing its
// interval log (--hlog -) into a pipe that this process reads as it is
// written. What it prints is what `echo_bench merge` prints of their logs,
// by the same routine (log_merge.h): the whole's intervals as they end,
// then the report; with --hlog the whole as one log, with --histogram its
// distribution. A process that fails fails the run at once: the others are
// stopped, and its error is printed with its number. SIGINT and SIGTERM
// stop them all before this one ends.
#ifndef BENCH_PROCESS_GROUP_H
#define BENCH_PROCESS_GROUP_H

#include <cstdio>
#include <string>
#include <vector>

#include "hlog/log_merge.h"
#include "options/bench_options.h"

// How many processes o asks for: --processes, auto being one a processor.
int processes_asked(const options &o);

// Runs processes copies of this program (argv[0]), with the options of the
// command line, argc and argv, split between them; returns the exit
// status: 0 every byte of every process came back as sent, 1 or 2 the
// status of the first that failed, 128 + the signal that stopped the run.
int run_processes(const options &o, int processes, int argc,
                  const char *const *argv);

// One step of a command that makes several runs (the capacity search): o
// run by processes copies of self, given words (a run's options, those
// split between them among them) and o's shares, as run_processes does,
// printing nothing but their errors. m: the whole, as merged (with the
// first error a process printed where one's set-up failed); its log to
// hlog when not null. Returns the exit status, as run_processes.
int run_step_processes(const char *self, const options &o, int processes,
                       const std::vector<std::string> &words, FILE *hlog,
                       merged_run &m);

#endif
