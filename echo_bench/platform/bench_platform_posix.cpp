// echo_bench on POSIX sockets; processor times from Linux's /proc.
#include "platform/bench_platform.h"
#include "platform/time_apart.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#ifdef BENCH_HAVE_TCP_INFO
// The kernel's own, for tcp_info's count of bytes acknowledged, which the C
// library's copy of it lacks.
#include <linux/tcp.h>
#else
#include <netinet/tcp.h>
#endif
#include <unistd.h>
#ifdef BENCH_HAVE_ARRIVAL_TIMES
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#endif

extern char **environ;

namespace {
int failure = 0;
volatile sig_atomic_t stop_signal = 0;
#ifdef BENCH_HAVE_ARRIVAL_TIMES
// Set once a connection has been given the system's receive stamps.
bool stamped = false;
#endif
} // namespace

bool start_sockets(std::string &) {
  // A server that closes a connection must fail the run with a message,
  // not end the tool: a send to it returns an error instead of the signal.
  (void)std::signal(SIGPIPE, SIG_IGN);
  return true;
}

void stop_sockets(void) {}

// Rounded up where only milliseconds can be asked for: a wait that ends
// early would only be waited again.
int poll_entries(poll_entry *entries, size_t count, long timeout_us) {
#ifdef BENCH_HAVE_PPOLL
  const timespec timeout = {timeout_us / 1000000, timeout_us % 1000000 * 1000};
  return ppoll(entries, (nfds_t)count, &timeout, nullptr);
#else
  return poll(entries, (nfds_t)count, (int)((timeout_us + 999) / 1000));
#endif
}

std::string lookup_failure(int result) { return gai_strerror(result); }

namespace {

connect_state state_of(int error) {
  switch (error) {
  case 0:
    return CONNECTED;
  case EINPROGRESS:
    return CONNECTING;
  case ECONNREFUSED:
  case ECONNRESET:
    return REFUSED;
  case EHOSTUNREACH:
  case ENETUNREACH:
    return UNREACHABLE;
  default:
    return CONNECT_FAILED;
  }
}

} // namespace

connect_state connect_begin(const server_address &a, bench_socket &s,
                            std::string &why) {
  s = NO_SOCKET;
  const int fd = socket(a.address.ss_family, SOCK_STREAM, 0);
  if (fd < 0) {
    why = std::strerror(errno);
    return CONNECT_FAILED;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
#ifdef BENCH_HAVE_ARRIVAL_TIMES
  // Stamped by the kernel when each segment came in: a round trip ends
  // there, not when the tool got round to reading it.
  const int stamps = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  stamped |=
      setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof stamps) == 0;
#endif
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int error =
      connect(fd, (const sockaddr *)&a.address, a.length) == 0 ? 0 : errno;
  const connect_state state = state_of(error);
  if (state != CONNECTED && state != CONNECTING) {
    why = std::strerror(error);
    close(fd);
    return state;
  }
  s = fd;
  return state;
}

connect_state connect_outcome(bench_socket s, std::string &why) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt((int)s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    error = errno;
  }
  if (error != 0) {
    why = std::strerror(error);
  }
  // Ready with no error pending, yet not made: the wait reported it for
  // want of anything else to report.
  return error == 0 ? CONNECTED : state_of(error == EINPROGRESS ? EIO : error);
}

int bytes_acknowledged(bench_socket s) {
#ifdef BENCH_HAVE_TCP_INFO
  tcp_info info = {};
  socklen_t length = sizeof info;
  if (getsockopt((int)s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length <
          offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return -1;
  }
  // The count takes in the handshake's one.
  return info.tcpi_bytes_acked > 1 ? 1 : 0;
#else
  (void)s;
  return -1;
#endif
}

void close_connection(bench_socket s) { close((int)s); }

static long result_of(ssize_t count) {
  if (count >= 0) {
    return (long)count;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    return WOULD_BLOCK;
  }
  failure = errno;
  return errno == ECONNRESET ? WAS_RESET : FAILED;
}

long send_bytes(bench_socket s, const char *bytes, size_t count) {
  return result_of(send((int)s, bytes, count, 0));
}

#ifdef BENCH_HAVE_ARRIVAL_TIMES
// A read over several segments is stamped with the last one's arrival
// (TCP gives the stamp of the last segment the read took from): the one
// that ends a message when it ends the read. The stamp is of the
// system's real-time clock, and so is the read's own time here.
long receive_bytes(bench_socket s, char *bytes, size_t room,
                   double &arrived_ago_us) {
  arrived_ago_us = -1;
  iovec into = {bytes, room};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(scm_timestamping)) + 64];
  msghdr m = {};
  m.msg_iov = &into;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t n = recvmsg((int)s, &m, 0);
  if (n <= 0) {
    return result_of(n);
  }
  timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
      scm_timestamping stamp;
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      const timespec &at = stamp.ts[0];
      if (at.tv_sec != 0 || at.tv_nsec != 0) {
        const double ago =
            microseconds_apart(now.tv_sec, now.tv_nsec, at.tv_sec, at.tv_nsec);
        arrived_ago_us = ago > 0 ? ago : 0;
      }
    }
  }
  return (long)n;
}

bool arrival_times_known(void) { return stamped; }
#else
long receive_bytes(bench_socket s, char *bytes, size_t room,
                   double &arrived_ago_us) {
  arrived_ago_us = -1;
  return result_of(recv((int)s, bytes, room, 0));
}

bool arrival_times_known(void) { return false; }
#endif

std::string last_failure(void) { return std::strerror(failure); }

// Summed over the threads from the scheduler's nanosecond counts, which
// are finer than the clock ticks of /proc/PID/stat.
double process_cpu_seconds(int pid, std::string &why) {
  if (access("/proc/self/task", F_OK) != 0) {
    why = "this system has no /proc to read a process's processor time from";
    return -1;
  }
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *listing = opendir(tasks.c_str());
  if (listing == nullptr) {
    why = "the processor time of process " + std::to_string(pid) +
          " cannot be read";
    return -1;
  }
  unsigned long long nanoseconds = 0;
  while (const dirent *entry = readdir(listing)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    const std::string name = tasks + "/" + entry->d_name + "/schedstat";
    FILE *schedstat = fopen(name.c_str(), "r");
    if (schedstat == nullptr) {
      continue; // a thread that ended since the listing
    }
    char line[128];
    const bool got = fgets(line, sizeof line, schedstat) != nullptr;
    (void)fclose(schedstat);
    char *end = line;
    const unsigned long long on_cpu = got ? strtoull(line, &end, 10) : 0;
    if (end != line) {
      nanoseconds += on_cpu;
    }
  }
  closedir(listing);
  return (double)nanoseconds / 1e9;
}

double own_cpu_seconds(void) {
  timespec used;
  return clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) == 0
             ? (double)used.tv_sec + (double)used.tv_nsec / 1e9
             : -1;
}

bool make_room_for(size_t connections, size_t &most) {
  // Standard streams, the wait, a --histogram file and a little spare.
  const rlim_t own = 16;
  rlimit limit = {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    most = 0;
    return false;
  }
  const rlim_t wanted = (rlim_t)connections + own;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    // An unlimited hard limit is capped by the kernel's own (nr_open):
    // asking for what is needed, not for all of it.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 &&
        getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      most = 0;
      return false;
    }
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    most = limit.rlim_cur > own ? (size_t)(limit.rlim_cur - own) : 0;
    return false;
  }
  return true;
}

bool status_line_possible(void) { return isatty(STDERR_FILENO) == 1; }

std::string base64_encode(const std::string &bytes) {
  // Four characters for each three bytes begun, and the null.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(
      reinterpret_cast<unsigned char *>(&text[0]),
      reinterpret_cast<const unsigned char *>(bytes.data()), (int)bytes.size());
  text.resize((size_t)n);
  return text;
}

bool base64_decode(const std::string &text, std::string &bytes) {
  // EVP_DecodeBlock passes blanks at either end, and counts the bytes that
  // padding stands for as zeros: neither belongs to the text.
  if (text.empty() || text.size() % 4 != 0 ||
      text.find_first_of(" \t\r\n") != std::string::npos) {
    return false;
  }
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(
      reinterpret_cast<unsigned char *>(&out[0]),
      reinterpret_cast<const unsigned char *>(text.data()), (int)text.size());
  if (n < 0) {
    return false;
  }
  const size_t padding = text[text.size() - 1] != '='   ? 0
                         : text[text.size() - 2] != '=' ? 1
                                                        : 2;
  out.resize((size_t)n - padding);
  bytes = out;
  return true;
}

bool spawn_self(const char *self, const std::vector<std::string> &arguments,
                spawned_process &p, std::string &why) {
  // Its own file where the system names it (Linux), so that a copy found
  // on the PATH by another name is not run instead.
  char own[4096];
  const ssize_t length = readlink("/proc/self/exe", own, sizeof own - 1);
  const bool named = length > 0;
  if (named) {
    own[length] = '\0';
  }
  std::vector<char *> words;
  words.push_back(const_cast<char *>(self));
  std::transform(
      arguments.begin(), arguments.end(), std::back_inserter(words),
      [](const std::string &a) { return const_cast<char *>(a.c_str()); });
  words.push_back(nullptr);
  int ends[2], errors[2], in[2];
  if (pipe(ends) != 0) {
    why = std::string("no pipe to it: ") + std::strerror(errno);
    return false;
  }
  if (pipe(errors) != 0) {
    why = std::string("no pipe to it: ") + std::strerror(errno);
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  if (pipe(in) != 0) {
    why = std::string("no pipe to it: ") + std::strerror(errno);
    for (const int fd : {ends[0], ends[1], errors[0], errors[1]}) {
      close(fd);
    }
    return false;
  }
  for (const int fd : {ends[0], ends[1], errors[0], errors[1], in[0], in[1]}) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  (void)setenv("ECHO_BENCH_PARENT", "1", 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &stops);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int error = named ? posix_spawn(&pid, own, &actions, &attributes,
                                        words.data(), environ)
                          : posix_spawnp(&pid, self, &actions, &attributes,
                                         words.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(ends[1]);
  close(errors[1]);
  close(in[0]);
  if (error != 0) {
    close(ends[0]);
    close(errors[0]);
    close(in[1]);
    why = std::string("cannot start it: ") + std::strerror(error);
    return false;
  }
  for (const int fd : {ends[0], errors[0]}) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  p.process = pid;
  p.output = ends[0];
  p.errors = errors[0];
  p.input = in[1];
  return true;
}

bool write_input(const spawned_process &p, const std::string &text) {
  return p.input >= 0 &&
         write((int)p.input, text.data(), text.size()) == (ssize_t)text.size();
}

void wait_for_output(const std::vector<spawned_process> &processes,
                     long timeout_ms) {
  std::vector<pollfd> entries;
  for (const spawned_process &p : processes) {
    for (const intptr_t fd : {p.output, p.errors}) {
      if (fd >= 0) {
        entries.push_back({(int)fd, POLLIN, 0});
      }
    }
  }
  (void)poll(entries.data(), (nfds_t)entries.size(), (int)timeout_ms);
}

namespace {
long read_pipe(intptr_t &fd, char *bytes, size_t room) {
  if (fd < 0) {
    return 0;
  }
  const ssize_t n = read((int)fd, bytes, room);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return WOULD_BLOCK;
  }
  if (n <= 0) {
    close((int)fd);
    fd = -1;
    return 0;
  }
  return (long)n;
}
} // namespace

long read_output(spawned_process &p, char *bytes, size_t room) {
  return read_pipe(p.output, bytes, room);
}

long read_errors(spawned_process &p, char *bytes, size_t room) {
  return read_pipe(p.errors, bytes, room);
}

void stop_process(const spawned_process &p) {
  if (p.process > 0) {
    (void)kill((pid_t)p.process, SIGTERM);
  }
}

int end_of_process(spawned_process &p) {
  for (intptr_t *fd : {&p.output, &p.errors}) {
    if (*fd >= 0) {
      close((int)*fd);
      *fd = -1;
    }
  }
  if (p.input >= 0) {
    close((int)p.input);
    p.input = -1;
  }
  int status = 0;
  pid_t ended = -1;
  do {
    ended = waitpid((pid_t)p.process, &status, 0);
  } while (ended < 0 && errno == EINTR);
  p.process = -1;
  if (ended < 0) {
    return 2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int processors_available(void) {
#ifdef CPU_COUNT
  // Those it may run on (taskset, a container's cpuset), not all there are.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return CPU_COUNT(&set);
  }
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? (int)online : 1;
}

namespace {
void note_stop(int signal) { stop_signal = signal; }
} // namespace

void catch_stop_requests(void) {
  struct sigaction action = {};
  action.sa_handler = note_stop;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGINT, &action, nullptr);
  (void)sigaction(SIGTERM, &action, nullptr);
}

int stop_requested(void) { return stop_signal; }
