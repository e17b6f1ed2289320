// What a connection that could not be made says: the address, what
// happened and how long it took.
#ifndef BENCH_CONNECT_VERDICT_H
#define BENCH_CONNECT_VERDICT_H

#include <string>

#include "platform/bench_platform.h"

// The verdict on a connect that ended in state after seconds, with the
// system's text in why (none when no answer came within the time-out,
// state CONNECTING, which is what seconds then is). The address is named
// by the caller, with the connection.
std::string connect_verdict(connect_state state, double seconds,
                            const std::string &why);

#endif
