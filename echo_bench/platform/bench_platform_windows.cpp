// echo_bench on Windows Sockets 2.2; processor times from the process's
// own counts, which Windows keeps.
#include "platform/bench_platform.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <windows.h>

#include <mmsystem.h> // after windows.h, which it needs
#include <wincrypt.h>
#include <ws2tcpip.h>

// Older headers lack the console mode that reads escape sequences.
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace {

int failure = 0;
bool fine_timer = false; // the 1 ms tick was granted
volatile LONG stop_signal = 0;

// The system's text for an error number, with the number.
std::string text_of(DWORD error) {
  char text[256];
  DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    length--;
  }
  const std::string number = "Windows error " + std::to_string(error);
  return length == 0 ? number : std::string(text, length) + " (" + number + ")";
}

long result_of(int count) {
  if (count != SOCKET_ERROR) {
    return count;
  }
  failure = WSAGetLastError();
  if (failure == WSAEWOULDBLOCK) {
    return WOULD_BLOCK;
  }
  return failure == WSAECONNRESET || failure == WSAECONNABORTED ? WAS_RESET
                                                                : FAILED;
}

// A process's time in the system and in itself, counted in 100 ns.
double seconds_of(const FILETIME &kernel, const FILETIME &user) {
  const auto units = [](const FILETIME &t) {
    return (double)(((unsigned long long)t.dwHighDateTime << 32) |
                    t.dwLowDateTime);
  };
  return (units(kernel) + units(user)) / 1e7;
}

int chunk_of(size_t count) { return count > INT_MAX ? INT_MAX : (int)count; }

} // namespace

bool start_sockets(std::string &why) {
  WSADATA data;
  const int result = WSAStartup(MAKEWORD(2, 2), &data);
  if (result != 0) {
    why = "Windows Sockets 2.2 cannot be started: " + text_of((DWORD)result);
    return false;
  }
  // Windows counts a wait's time-out in timer ticks, 15.6 ms unless a
  // program asks for finer: a message due in 1 ms would leave 15 ms late.
  // A tick of 1 ms, for this run only (stop_sockets gives it back).
  fine_timer = timeBeginPeriod(1) == TIMERR_NOERROR;
  return true;
}

void stop_sockets(void) {
  if (fine_timer) {
    timeEndPeriod(1);
  }
  WSACleanup();
}

// WSAPoll counts in milliseconds: rounded up, since a wait that ends early
// would only be waited again.
int poll_entries(poll_entry *entries, size_t count, long timeout_us) {
  return WSAPoll(entries, (ULONG)count, (INT)((timeout_us + 999) / 1000));
}

std::string lookup_failure(int result) { return text_of((DWORD)result); }

namespace {

connect_state state_of(int error) {
  switch (error) {
  case 0:
    return CONNECTED;
  case WSAEWOULDBLOCK:
  case WSAEINPROGRESS:
    return CONNECTING;
  case WSAECONNREFUSED:
  case WSAECONNRESET:
    return REFUSED;
  case WSAEHOSTUNREACH:
  case WSAENETUNREACH:
    return UNREACHABLE;
  default:
    return CONNECT_FAILED;
  }
}

} // namespace

connect_state connect_begin(const server_address &a, bench_socket &s,
                            std::string &why) {
  s = NO_SOCKET;
  const SOCKET made = socket(a.address.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (made == INVALID_SOCKET) {
    why = text_of((DWORD)WSAGetLastError());
    return CONNECT_FAILED;
  }
  const BOOL on = TRUE;
  setsockopt(made, IPPROTO_TCP, TCP_NODELAY, (const char *)&on, sizeof on);
  u_long nonblocking = 1;
  ioctlsocket(made, FIONBIO, &nonblocking);
  const int error = connect(made, (const sockaddr *)&a.address, a.length) == 0
                        ? 0
                        : WSAGetLastError();
  const connect_state state = state_of(error);
  if (state != CONNECTED && state != CONNECTING) {
    why = text_of((DWORD)error);
    closesocket(made);
    return state;
  }
  s = (bench_socket)made;
  return state;
}

connect_state connect_outcome(bench_socket s, std::string &why) {
  int error = 0;
  int length = sizeof error;
  if (getsockopt((SOCKET)s, SOL_SOCKET, SO_ERROR, (char *)&error, &length) !=
      0) {
    error = WSAGetLastError();
  }
  if (error != 0) {
    why = text_of((DWORD)error);
  }
  return error == 0 ? CONNECTED
                    : state_of(error == WSAEWOULDBLOCK ? WSAEINVAL : error);
}

namespace {

// SIO_TCP_INFO and its record, TCP_INFO_v0, as Windows 10 1703 brought
// them: the headers leave them out of a program that runs on Vista, as
// this one does. The record's 88 bytes, and where the figures read of it
// lie (unsigned, of 32, 64 and 32 bits).
const DWORD TCP_INFO_QUERY = _WSAIORW(IOC_VENDOR, 39);
const size_t TCP_INFO_SIZE = 88, BYTES_IN_FLIGHT_AT = 28, BYTES_OUT_AT = 48,
             BYTES_RETRANS_AT = 68;

template <typename Figure>
unsigned long long figure_at(const char *record, size_t at) {
  Figure figure;
  std::memcpy(&figure, record + at, sizeof figure);
  return figure;
}

} // namespace

// Where the query is missing (a Windows before 10 1703, Wine) the system
// cannot tell.
int bytes_acknowledged(bench_socket s) {
  DWORD version = 0, length = 0;
  char record[TCP_INFO_SIZE] = {};
  if (WSAIoctl((SOCKET)s, TCP_INFO_QUERY, &version, sizeof version, record,
               sizeof record, &length, nullptr, nullptr) != 0 ||
      length < sizeof record) {
    return -1;
  }
  // What went out once, less what is still out: whether BytesOut counts
  // the retransmissions or not, nothing is left when none was taken.
  const unsigned long long out = figure_at<ULONG64>(record, BYTES_OUT_AT);
  return out > figure_at<ULONG>(record, BYTES_RETRANS_AT) +
                     figure_at<ULONG>(record, BYTES_IN_FLIGHT_AT)
             ? 1
             : 0;
}

void close_connection(bench_socket s) { closesocket((SOCKET)s); }

long send_bytes(bench_socket s, const char *bytes, size_t count) {
  return result_of(send((SOCKET)s, bytes, chunk_of(count), 0));
}

// Windows stamps no arrival time on a stream's bytes.
long receive_bytes(bench_socket s, char *bytes, size_t room,
                   double &arrived_ago_us) {
  arrived_ago_us = -1;
  return result_of(recv((SOCKET)s, bytes, chunk_of(room), 0));
}

bool arrival_times_known(void) { return false; }

std::string last_failure(void) { return text_of((DWORD)failure); }

double process_cpu_seconds(int pid, std::string &why) {
  const HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
  if (process == nullptr) {
    why = "process " + std::to_string(pid) +
          " cannot be opened to read its processor time: " +
          text_of(GetLastError());
    return -1;
  }
  FILETIME created, exited, kernel, user;
  const BOOL read = GetProcessTimes(process, &created, &exited, &kernel, &user);
  const DWORD error = GetLastError();
  CloseHandle(process);
  if (!read) {
    why = "the processor time of process " + std::to_string(pid) +
          " cannot be read: " + text_of(error);
    return -1;
  }
  return seconds_of(kernel, user);
}

double own_cpu_seconds(void) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel,
                       &user)) {
    return -1;
  }
  return seconds_of(kernel, user);
}

// Windows sets no count of sockets a process may open.
bool make_room_for(size_t, size_t &) { return true; }

bool status_line_possible(void) {
  // A console redraws the line only when it reads the escape sequences.
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return GetConsoleMode(error, &mode) &&
         SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

std::string base64_encode(const std::string &bytes) {
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  const auto *in = reinterpret_cast<const BYTE *>(bytes.data());
  DWORD size = 0; // with the null
  if (!CryptBinaryToStringA(in, (DWORD)bytes.size(), flags, nullptr, &size)) {
    return std::string();
  }
  std::string text(size, '\0');
  if (!CryptBinaryToStringA(in, (DWORD)bytes.size(), flags, &text[0], &size)) {
    return std::string();
  }
  text.resize(size); // now without it
  return text;
}

bool base64_decode(const std::string &text, std::string &bytes) {
  // CryptoAPI passes blanks and lines anywhere, and unpadded ends: not in a
  // log's field.
  if (text.empty() || text.size() % 4 != 0 ||
      text.find_first_of(" \t\r\n") != std::string::npos) {
    return false;
  }
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.data(), (DWORD)text.size(),
                            CRYPT_STRING_BASE64, nullptr, &size, nullptr,
                            nullptr)) {
    return false;
  }
  std::string out(size, '\0');
  if (size > 0 && !CryptStringToBinaryA(text.data(), (DWORD)text.size(),
                                        CRYPT_STRING_BASE64,
                                        reinterpret_cast<BYTE *>(&out[0]),
                                        &size, nullptr, nullptr)) {
    return false;
  }
  out.resize(size);
  bytes = out;
  return true;
}

namespace {

// One argument as the C runtime of the program started splits its command
// line back: in quotes, a quote escaped, and the backslashes before a quote
// or the closing one doubled.
std::string quoted(const std::string &word) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (const char c : word) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

} // namespace

bool spawn_self(const char *, const std::vector<std::string> &arguments,
                spawned_process &p, std::string &why) {
  char own[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, own, sizeof own);
  if (length == 0 || length >= sizeof own) {
    why = "cannot name its own file: " + text_of(GetLastError());
    return false;
  }
  std::string line = quoted(own);
  for (const std::string &a : arguments) {
    line += " " + quoted(a);
  }
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  HANDLE errors_read = nullptr, errors_write = nullptr;
  HANDLE its_input = nullptr, to_input = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherited, 0)) {
    why = "no pipe to it: " + text_of(GetLastError());
    return false;
  }
  if (!CreatePipe(&errors_read, &errors_write, &inherited, 0)) {
    why = "no pipe to it: " + text_of(GetLastError());
    CloseHandle(read_end);
    CloseHandle(write_end);
    return false;
  }
  if (!CreatePipe(&its_input, &to_input, &inherited, 0)) {
    why = "no pipe to it: " + text_of(GetLastError());
    for (HANDLE h : {read_end, write_end, errors_read, errors_write}) {
      CloseHandle(h);
    }
    return false;
  }
  // Only the ends it uses are its own.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errors_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(to_input, HANDLE_FLAG_INHERIT, 0);
  SetEnvironmentVariableA("ECHO_BENCH_PARENT", "1");
  STARTUPINFOA start = {};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = its_input;
  start.hStdOutput = write_end;
  start.hStdError = errors_write;
  PROCESS_INFORMATION made = {};
  const BOOL started = CreateProcessA(own, &line[0], nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &start, &made);
  const DWORD error = GetLastError();
  CloseHandle(write_end);
  CloseHandle(errors_write);
  CloseHandle(its_input);
  if (!started) {
    CloseHandle(read_end);
    CloseHandle(errors_read);
    CloseHandle(to_input);
    why = "cannot start it: " + text_of(error);
    return false;
  }
  CloseHandle(made.hThread);
  p.process = (intptr_t)made.hProcess;
  p.output = (intptr_t)read_end;
  p.errors = (intptr_t)errors_read;
  p.input = (intptr_t)to_input;
  return true;
}

bool write_input(const spawned_process &p, const std::string &text) {
  DWORD written = 0;
  return p.input != -1 &&
         WriteFile((HANDLE)p.input, text.data(), (DWORD)text.size(), &written,
                   nullptr) &&
         written == text.size();
}

// An anonymous pipe cannot be waited on: looked at every few milliseconds,
// which the interval lines, a tenth of a second apart at least, allow.
void wait_for_output(const std::vector<spawned_process> &processes,
                     long timeout_ms) {
  for (long waited = 0;; waited += 5) {
    for (const spawned_process &p : processes) {
      for (const intptr_t pipe : {p.output, p.errors}) {
        DWORD there = 0;
        if (pipe != -1 && (!PeekNamedPipe((HANDLE)pipe, nullptr, 0, nullptr,
                                          &there, nullptr) ||
                           there > 0)) {
          return;
        }
      }
    }
    if (waited >= timeout_ms) {
      return;
    }
    Sleep(5);
  }
}

namespace {
long read_pipe(intptr_t &pipe, char *bytes, size_t room) {
  if (pipe == -1) {
    return 0;
  }
  DWORD there = 0, read = 0;
  if (PeekNamedPipe((HANDLE)pipe, nullptr, 0, nullptr, &there, nullptr) &&
      there == 0) {
    return WOULD_BLOCK;
  }
  if (!ReadFile((HANDLE)pipe, bytes, (DWORD)std::min<size_t>(room, there),
                &read, nullptr) ||
      read == 0) {
    CloseHandle((HANDLE)pipe);
    pipe = -1;
    return 0;
  }
  return (long)read;
}
} // namespace

long read_output(spawned_process &p, char *bytes, size_t room) {
  return read_pipe(p.output, bytes, room);
}

long read_errors(spawned_process &p, char *bytes, size_t room) {
  return read_pipe(p.errors, bytes, room);
}

void stop_process(const spawned_process &p) {
  if (p.process != -1) {
    TerminateProcess((HANDLE)p.process, 143);
  }
}

int end_of_process(spawned_process &p) {
  for (intptr_t *pipe : {&p.output, &p.errors}) {
    if (*pipe != -1) {
      CloseHandle((HANDLE)*pipe);
      *pipe = -1;
    }
  }
  if (p.input != -1) {
    CloseHandle((HANDLE)p.input);
    p.input = -1;
  }
  DWORD status = 2;
  WaitForSingleObject((HANDLE)p.process, INFINITE);
  if (!GetExitCodeProcess((HANDLE)p.process, &status)) {
    status = 2;
  }
  CloseHandle((HANDLE)p.process);
  p.process = -1;
  return (int)status;
}

int processors_available(void) {
  DWORD_PTR own = 0, system = 0;
  int count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &own, &system)) {
    for (; own != 0; own &= own - 1) {
      count++;
    }
  }
  return count > 0 ? count : 1;
}

namespace {
BOOL WINAPI note_stop(DWORD event) {
  // As POSIX numbers them: Ctrl-C is SIGINT, the rest a request to end.
  InterlockedExchange(&stop_signal, event == CTRL_C_EVENT ? 2 : 15);
  return TRUE;
}
} // namespace

void catch_stop_requests(void) { SetConsoleCtrlHandler(note_stop, TRUE); }

int stop_requested(void) {
  return (int)InterlockedCompareExchange(&stop_signal, 0, 0);
}
