// Loaded into the server with LD_PRELOAD by the allocation test only:
// counts every heap allocation, and on SIGUSR1 writes the count so far to
// the file named by ECHO_ALLOCATION_FILE.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
// glibc's own allocators: the replacements below forward here, since calling malloc by name would
// re-enter them without end.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

std::atomic<unsigned long> allocations{0};
const char *count_file = nullptr;

// Runs as a signal handler, so it formats by hand: stdio could allocate or wait on a lock the
// interrupted code holds. Digits fill the buffer from its end: 305 stores 5, 0, then 3, leaving at
// on the 3. The do-while writes one digit even for zero.
void write_count(int) {
  char digits[32];
  int at = (int)sizeof digits;
  unsigned long value = allocations.load();
  do {
    digits[--at] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  const int fd = open(count_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    ssize_t ignored = write(fd, digits + at, sizeof digits - (size_t)at);
    (void)ignored;
    close(fd);
  }
}

// Runs when the library is loaded. Without the variable no handler is installed, so write_count
// never runs with a null path.
__attribute__((constructor)) void install(void) {
  count_file = getenv("ECHO_ALLOCATION_FILE");
  if (count_file != nullptr) {
    struct sigaction action = {};
    action.sa_handler = write_count;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
  }
}

} // namespace

extern "C" {

void *malloc(size_t size) {
  allocations++;
  return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
  allocations++;
  return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size) {
  // Counted even when the block only shrinks or stays in place.
  allocations++;
  return __libc_realloc(block, size);
}

void *memalign(size_t alignment, size_t size) {
  allocations++;
  return __libc_memalign(alignment, size);
}

int posix_memalign(void **block, size_t alignment, size_t size) {
  allocations++;
  *block = __libc_memalign(alignment, size);
  return *block != nullptr ? 0 : ENOMEM;
}

void *aligned_alloc(size_t alignment, size_t size) {
  allocations++;
  return __libc_memalign(alignment, size);
}

} // extern "C"
