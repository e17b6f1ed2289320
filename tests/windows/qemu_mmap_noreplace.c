/* Preloaded into the 32-bit Wine loader that qemu's user-mode emulation
 * runs, for the tests of the 32-bit .exe only.
 *
 * qemu 7.2 ignores mmap's MAP_FIXED_NOREPLACE flag and maps elsewhere when
 * the address asked for is taken. Wine then keeps those stray mappings and
 * probes the upper 2 GB in 64 KB steps, which makes each start take about a
 * minute. A kernel refuses such a mapping with EEXIST; this does the same.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

/* Native programs that Wine starts (its server) must not inherit it. */
__attribute__((constructor)) static void leave_no_trace(void) {
  unsetenv("LD_PRELOAD");
}

static void *refused_if_misplaced(void *wanted, void *got, size_t length,
                                  int flags) {
  if ((flags & MAP_FIXED_NOREPLACE) != 0 && got != MAP_FAILED &&
      got != wanted) {
    munmap(got, length);
    errno = EEXIST;
    return MAP_FAILED;
  }
  return got;
}

/* mmap and mmap64 alike: the system's own, its result mended. */
#define MENDED_MMAP(name, offset_type)                                         \
  void *name(void *address, size_t length, int protection, int flags, int fd,  \
             offset_type offset) {                                             \
    static void *(*next)(void *, size_t, int, int, int, offset_type);          \
    if (next == NULL) {                                                        \
      next = (void *(*)(void *, size_t, int, int, int, offset_type))dlsym(     \
          RTLD_NEXT, #name);                                                   \
    }                                                                          \
    return refused_if_misplaced(                                               \
        address, next(address, length, protection, flags, fd, offset), length, \
        flags);                                                                \
  }

MENDED_MMAP(mmap, off_t)
MENDED_MMAP(mmap64, off64_t)
