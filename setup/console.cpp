#include "console.h"

#include <cstdarg>
#include <cstdio>

#include "socket_layer.h"

// Large enough for the longest message (a data line of 8000 escaped bytes),
// so that each message is formatted whole; static, so that nothing is
// allocated for it.
static char message[1 << 16];

// A printf-style message list is what callers pass; the format attribute
// checks it. NOLINTNEXTLINE(cert-dcl50-cpp)
void console_print(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The analyzer misses va_start here.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  const int length = vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  if (length < 0) {
    return;
  }
  const int whole =
      length < (int)sizeof message ? length : (int)sizeof message - 1;
  // A console that takes part of a message gets the rest; one that cannot
  // be written to loses the message and must not stop the echo service.
  for (int written = 0; written < whole;) {
    const int taken = console_write(message + written, whole - written);
    if (taken <= 0) {
      return;
    }
    written += taken;
  }
}
