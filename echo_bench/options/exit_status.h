// What every echo_bench command's exit status means, so that a script
// reads a run, a merge and a search alike.
#ifndef BENCH_EXIT_STATUS_H
#define BENCH_EXIT_STATUS_H

enum exit_status {
  // Every byte came back as sent (a merge: every run merged did; a
  // search: it answered).
  PASSED = 0,
  // A lost, extra, changed or misrouted byte, an unexpected close or a
  // stall (a merge: a run merged failed so; a search: one of its steps).
  VERIFICATION_FAILED = 1,
  // Bad options, an unknown host, more connections than may be opened, no
  // connection, a --cpu-pid whose time cannot be read, a log that cannot
  // be read or merged, a file that cannot be written.
  SET_UP_FAILED = 2,
  // Added to the signal that stopped a run (SIGINT, SIGTERM).
  STOPPED_BY_SIGNAL = 128,
};

#endif
