// A run's connections opened before any load goes out: each connect
// bounded by the connect time-out, at --connect-rate a second or, without
// it, one after another as fast as they are made.
#ifndef BENCH_CONNECT_ALL_H
#define BENCH_CONNECT_ALL_H

#include <string>
#include <vector>

#include "connections/connection.h"
#include "options/bench_options.h"

// Opens the first count of connections, each to its address (c.address),
// watched at its index. True when all are made; false, with the first
// failure's verdict in why, when one is refused, fails, or has no answer
// within the time-out.
bool connect_all(std::vector<connection> &connections, size_t count,
                 const options &o, std::string &why);

#endif
