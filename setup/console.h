// The server's console: standard output, where every message is written out
// as soon as it is printed, even when standard output is a file or a pipe.
#ifndef SETUP_CONSOLE_H
#define SETUP_CONSOLE_H

#if defined(__GNUC__)
#define CONSOLE_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define CONSOLE_FORMAT
#endif

// Call once, before the first message.
void console_setup(void);

// One formatted print of one whole message, written out before it returns.
void console_print(const char *format, ...) CONSOLE_FORMAT;

#endif
