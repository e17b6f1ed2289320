// Standard output for the console, written with the system's own call:
// each message leaves as the server prints it, and a write that fails or
// takes part of a message is seen by the console, not hidden in a buffer.
#define SOCKET_LAYER_IMPLEMENTATION
#include "socket_layer.h"

#include <cerrno>
#include <unistd.h>

namespace socket_layer {

int console_write(const char *text, int length) {
  for (;;) {
    const ssize_t taken = ::write(STDOUT_FILENO, text, (size_t)length);
    // A signal before anything was written (the server stopped and resumed
    // from its terminal) loses nothing: write again.
    if (taken >= 0 || errno != EINTR) {
      return (int)taken;
    }
  }
}

} // namespace socket_layer
