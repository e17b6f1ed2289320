// What is done on one connection, whatever the mode: opening and dropping
// it, sending its stream up to a limit, taking back and checking its echo.
// Each returns what went wrong as text for the run to report; none ends
// the run itself.
#ifndef BENCH_CONNECTION_IO_H
#define BENCH_CONNECTION_IO_H

#include <cstdint>
#include <string>

#include "connections/connection.h"

// Each connection's stream its own, and each of its connections' in
// connect mode: a byte delivered to the wrong one cannot pass.
uint64_t stream_seed(size_t index, unsigned long long made);

// Readies c, the connection at index of count, for its stream: the
// bytes made ahead, at most made_ahead, and its stream.
void prepare_connection(connection &c, size_t index, size_t count,
                        size_t made_ahead, bool text);

// Begins c's connection to its address (c.address), without waiting: the
// wait on the connections reports it ready when it is made or has failed,
// and finish_connect says which. Watches it at index. False, with the
// verdict in why, when the connection cannot even be begun.
bool open_connection(connection &c, uint32_t index, std::string &why);
// c, reported ready while connecting, made: true; false, with the verdict
// (its address, what happened, how long it took) in why.
bool finish_connect(connection &c, std::string &why);
// Stops watching c and closes it, if it is open.
void drop_connection(connection &c, uint32_t index);

// Sends c's stream up to limit, from what was made of it, as far as the
// socket takes; watches for room when it is full (and for nothing when
// the limit is reached). False, with why, when a send fails.
bool send_up_to(connection &c, uint32_t index, unsigned long long limit,
                std::string &why);

// Reads once what came back on c and checks it against its stream: the
// bytes taken (c.echoed has moved on by them), 0 when nothing was
// waiting, -1 with why when the server closed or reset the connection, a
// read failed, or a byte is wrong or one too many. arrived_ago_us: how
// long before now the bytes taken arrived; -1 when the system cannot say.
long take_echo(connection &c, char *buffer, size_t room, std::string &why,
               double &arrived_ago_us);

#endif
