// What a connection's silence or end says about its cause, in the words
// of the run's verdict. What the tool can know differs from what it would
// like to: bytes the server's system acknowledged may sit in a proxy, or
// in a listen queue no one serves, as well as in the server.
#ifndef BENCH_ECHO_VERDICT_H
#define BENCH_ECHO_VERDICT_H

#include <string>

// A connection with bytes out and none back for seconds. acknowledged:
// whether the server's system acknowledged any (1), none (0), or cannot
// be told (-1; bytes_acknowledged). heard: whether any byte ever came
// back on this connection.
std::string stall_verdict(double seconds, int acknowledged, bool heard);

// The server ended a connection: closed it, or reset it. heard: as above;
// due: whether any byte sent was still awaiting its echo.
std::string ended_verdict(bool reset, bool heard, bool due);

// A failure before the measured time began: the verdict, said to be of
// the warm-up, where nothing was measured.
std::string in_the_warmup(const std::string &verdict);
// Whether a failure, as said (a log's, say), was the warm-up's.
bool said_in_the_warmup(const std::string &failure);

#endif
