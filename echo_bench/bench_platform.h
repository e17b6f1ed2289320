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

// Finds the server, an IPv4 address or a name, for the connections to
// come; false, with the reason, when it cannot be found (find_server.cpp).
bool find_server(const std::string &host, int port, std::string &why);

// The server found (find_server.cpp, the same on every system), and the
// system's own text for a name that could not be looked up.
const sockaddr_in &server_address(void);
std::string lookup_failure(int result);

// A connection to the server found, non-blocking, with Nagle's rule off;
// NO_SOCKET, with the reason, when it cannot be made.
bench_socket connect_to_server(std::string &why);
// The same, begun and not waited for: the wait on the connections reports
// it ready when it is made or has failed, and connect_outcome says which
// (true: made; false, with the reason: refused, say).
bench_socket connect_begin(std::string &why);
bool connect_outcome(bench_socket s, std::string &why);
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
long receive_bytes(bench_socket s, char *bytes, size_t room);
// What went wrong in the last call that returned FAILED.
std::string last_failure(void);

// The processor time process pid has used so far, in seconds, all its
// threads; -1, with the reason, when it cannot be read.
double process_cpu_seconds(int pid, std::string &why);

// The processor time this process has used so far, in seconds; -1 when it
// cannot be read.
double own_cpu_seconds(void);

// True when standard error is a terminal that can redraw a line in place.
bool status_line_possible(void);

// Base64 (RFC 4648, padded, on one line) by the system's own library:
// OpenSSL's libcrypto on POSIX systems, CryptoAPI on Windows. The decoding
// is false for text that is not base64.
std::string base64_encode(const std::string &bytes);
bool base64_decode(const std::string &text, std::string &bytes);

#endif
