// When a count makes a rate, and when a run's figures cover less than the
// time it was asked to measure: one rule for the report, the --interval
// lines and the merge of logs (echo_bench merge, --processes), so that no
// one of them claims a rate another would not.
#ifndef BENCH_RATE_RULE_H
#define BENCH_RATE_RULE_H

// The fewest messages a rate is given from. One message more or less moves
// a rate from n messages by 1/n, and a stretch shorter than the spacing of
// the messages catches one or none whatever the server did (one message
// in the 0.002 s before a proxy closed the connections reads 500 a second
// where 4 were asked): from fewer than ten, "-" and null, not a figure
// that is more than a tenth chance.
const double FEWEST_FOR_A_RATE = 10;

// Whether messages (a stream's: its bytes over the message size) counted
// over seconds make a rate.
bool makes_a_rate(double messages, double seconds);

// Whether a run's first error ended its measured time before the asked
// seconds were over: its figures are then of the seconds it measured,
// which it must say. asked: 0 where not known (a merge of logs written
// elsewhere); an error in the warm-up measured nothing at all, one after
// the measured time ended it after all of it.
bool cut_short(double measured, double asked, long errors,
               bool failed_in_warmup);

#endif
