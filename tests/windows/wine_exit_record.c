/* Preloaded into the 32-bit Wine loader that qemu's user-mode emulation
 * runs, for the tests of the 32-bit .exe only.
 *
 * Once a process has told Wine's server it is ending, the server waits about
 * half a second for it to be gone and then kills it with SIGKILL. Emulated
 * on a busy machine, the end of a process can take longer than that, and the
 * status it ended with is lost: its runner sees 137 where the program said
 * 0 or 2. This writes the status to the file named by WINE_EXIT_RECORD as
 * the process begins to end, for the runner to report in that case.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char record_path[PATH_MAX];
static pid_t program;

/* Read once; the programs that Wine starts must not inherit it. */
__attribute__((constructor)) static void take_record_path(void) {
  const char *path = getenv("WINE_EXIT_RECORD");
  if (path != NULL && strlen(path) < sizeof record_path) {
    strcpy(record_path, path);
  }
  unsetenv("WINE_EXIT_RECORD");
  program = getpid();
}

/* Only calls that are safe while the process ends: no stdio, no heap. */
static void record(int status) {
  char text[3];
  size_t at = sizeof text;
  unsigned value = (unsigned)status & 0xffu;
  /* A child Wine forks (to start its server) ends with statuses of its
   * own, which are not the program's. */
  if (record_path[0] == '\0' || getpid() != program) {
    return;
  }
  do {
    text[--at] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  const int fd = open(record_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    (void)!write(fd, text + at, sizeof text - at);
    close(fd);
  }
}

/* exit and _exit alike: the status recorded, then the system's own. */
#define RECORDED_EXIT(name)                                                    \
  void name(int status) {                                                      \
    record(status);                                                            \
    void (*next)(int) = (void (*)(int))dlsym(RTLD_NEXT, #name);                \
    next(status);                                                              \
    __builtin_unreachable();                                                   \
  }

RECORDED_EXIT(exit)
RECORDED_EXIT(_exit)
