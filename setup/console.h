// The server's console: standard output, where every message is written out
// as soon as it is printed, even when standard output is a file or a pipe,
// so that a server that is killed has lost no line it showed. Nothing of it
// is held in the standard library's buffers.
#ifndef SETUP_CONSOLE_H
#define SETUP_CONSOLE_H

#if defined(__GNUC__)
#define CONSOLE_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define CONSOLE_FORMAT
#endif

// One formatted print of one whole message, written out before it returns.
void console_print(const char *format, ...) CONSOLE_FORMAT;

#endif
