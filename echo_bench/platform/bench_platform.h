// What echo_bench needs of the system: sockets and their errors, the
// processor time of another process, and whether standard error is a
// terminal. The one part of the tool that differs between platforms, in
// one implementation per platform: bench_platform_posix.cpp and
// bench_platform_windows.cpp (Windows Sockets 2.2), picked in CMake. The
// wait on the connections is readiness.h.
#ifndef BENCH_BENCH_PLATFORM_H
#define BENCH_BENCH_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
typedef WSAPOLLFD poll_entry;
#else
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
typedef pollfd poll_entry;
#endif

// A connection: a descriptor on POSIX, a SOCKET on Windows.
typedef intptr_t bench_socket;
const bench_socket NO_SOCKET = -1;

// Readies the process for its connections, and the system's timer for
// waits finer than its default tick; false, with the reason, when it
// cannot. stop_sockets gives back what start_sockets took.
bool start_sockets(std::string &why);
void stop_sockets(void);

// poll(2), or WSAPoll, with a time-out in microseconds, kept as finely as
// the system can (readiness.h).
int poll_entries(poll_entry *entries, size_t count, long timeout_us);

// Finds the server: every address of each host in hosts, a list split by
// commas (an IPv4 or IPv6 address, or a name of either family or both), in
// the order the system gives them, each once; false, with the reason, when
// a host cannot be found (find_server.cpp). The lookup is the system's: it
// waits as long as the resolver is set to.
bool find_server(const std::string &hosts, int port, std::string &why);

// One address of the server: where a connection goes, and how a verdict
// names it ("127.0.0.1:9001", "[::1]:9001").
struct server_address {
  sockaddr_storage address;
  socklen_t length;
  std::string name;
};

// The addresses found (find_server.cpp, the same on every system), and the
// system's own text for a name that could not be looked up.
const std::vector<server_address> &server_addresses(void);
std::string lookup_failure(int result);

// What became of a connection being made.
enum connect_state {
  CONNECTED,
  CONNECTING,     // begun, not yet answered
  REFUSED,        // a reset in answer: nothing listens there
  UNREACHABLE,    // no route to the host or its network
  CONNECT_FAILED, // anything else the system says
};

// Begins a connection to a, non-blocking, with Nagle's rule off: s, and
// CONNECTING (CONNECTED when it was made at once). Otherwise NO_SOCKET in
// s and why it cannot be made, with the system's text in why. The wait on
// the connections reports s ready when it is made or has failed, and
// connect_outcome says which.
connect_state connect_begin(const server_address &a, bench_socket &s,
                            std::string &why);
connect_state connect_outcome(bench_socket s, std::string &why);
void close_connection(bench_socket s);

// Whether the server's system has acknowledged any byte sent on s: 1 it
// has (the server holds what it took), 0 not one (the connection was made
// on this side only: a listen queue that was full took none of it), -1
// where the system cannot tell.
int bytes_acknowledged(bench_socket s);

// What send_bytes and receive_bytes return when they move no byte (a
// receive also returns 0 when the server closed the connection).
enum { WOULD_BLOCK = -1, WAS_RESET = -2, FAILED = -3 };
long send_bytes(bench_socket s, const char *bytes, size_t count);
// arrived_ago_us: how long before the read returned the last of the bytes
// it took had arrived, by the system's own stamp on them; -1 where the
// system gives no arrival time (arrival_times_known).
long receive_bytes(bench_socket s, char *bytes, size_t room,
                   double &arrived_ago_us);
// True when the receives give the arrival time of what they read: Linux's
// software receive stamps (SO_TIMESTAMPING), asked for on each connection;
// false on the portable build and Windows, where a round trip ends at the
// read.
bool arrival_times_known(void);
// What went wrong in the last call that returned FAILED.
std::string last_failure(void);

// The processor time process pid has used so far, in seconds, all its
// threads; -1, with the reason, when it cannot be read.
double process_cpu_seconds(int pid, std::string &why);

// The processor time this process has used so far, in seconds; -1 when it
// cannot be read.
double own_cpu_seconds(void);

// Makes room for this many connections beside the tool's own files:
// raises the count of descriptors the process may open up to what the
// system allows it (its hard limit). False, with most set to how many
// connections would fit, when these cannot.
bool make_room_for(size_t connections, size_t &most);

// True when standard error is a terminal that can redraw a line in place.
bool status_line_possible(void);

// Another process of this program (--processes), its standard output
// and its standard error each a pipe of its own that this process reads
// (its log is the one, anything else it or its system says the other): a
// process number and descriptors on POSIX, handles on Windows.
struct spawned_process {
  intptr_t process = -1;
  intptr_t output = -1; // its standard output's end to read; -1 once ended
  intptr_t errors = -1; // its standard error's end to read; -1 once ended
  intptr_t input = -1;  // its standard input's pipe, to write
};

// Starts this program again (self: its argv[0], where the system cannot
// name its own file) with the arguments given, the signals of a stop at
// their default, its standard input a pipe from this process, and
// ECHO_BENCH_PARENT=1 in its environment (start_signal.h); false, with the
// reason, when it cannot.
bool spawn_self(const char *self, const std::vector<std::string> &arguments,
                spawned_process &p, std::string &why);
// Waits up to timeout_ms for any of them to have output or errors to
// read, or an end of either.
void wait_for_output(const std::vector<spawned_process> &processes,
                     long timeout_ms);
// Reads what p has written to its standard output (read_errors: to its
// standard error): the count of bytes, 0 at the end of it (its end),
// WOULD_BLOCK when nothing is there yet.
long read_output(spawned_process &p, char *bytes, size_t room);
long read_errors(spawned_process &p, char *bytes, size_t room);
// Writes text to p's standard input; false when it cannot.
bool write_input(const spawned_process &p, const std::string &text);
// Stops p at once (SIGTERM; TerminateProcess on Windows).
void stop_process(const spawned_process &p);
// Waits for p's end: its exit status, 128 + the signal that ended it.
int end_of_process(spawned_process &p);

// How many processors this process may run on.
int processors_available(void);

// From now on, SIGINT and SIGTERM (Ctrl-C, Ctrl-Break and a console's close
// on Windows) are noted instead of ending the process: stop_requested()
// then returns the signal's number, 0 until one comes.
void catch_stop_requests(void);
int stop_requested(void);

// Base64 (RFC 4648, padded, on one line) by the system's own library:
// OpenSSL's libcrypto on POSIX systems, CryptoAPI on Windows. The decoding
// is false for text that is not base64.
std::string base64_encode(const std::string &bytes);
bool base64_decode(const std::string &text, std::string &bytes);

#endif
