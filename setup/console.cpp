#include "console.h"

#include <cstdarg>
#include <cstdio>

// Large enough for the longest message (a data line of 8000 escaped bytes),
// so that each message leaves in one write; static, so that nothing is
// allocated for it.
static char console_buffer[1 << 16];

void console_setup(void) {
  // Line buffering would do on some C libraries only (others treat it as
  // full buffering) and unbuffered output is written piecemeal by some, so
  // the buffer is full and each message is flushed as a whole.
  // Should it fail, the library's own buffering stays: nothing better to do.
  (void)setvbuf(stdout, console_buffer, _IOFBF, sizeof console_buffer);
}

// A printf-style message list is what callers pass; the format attribute
// checks it. NOLINTNEXTLINE(cert-dcl50-cpp)
void console_print(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The analyzer misses va_start here.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  (void)vprintf(format, arguments);
  va_end(arguments);
  // A console that cannot be written to must not stop the echo service.
  (void)fflush(stdout);
}
