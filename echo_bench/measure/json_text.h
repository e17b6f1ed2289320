// Text for echo_bench's --json report.
#ifndef BENCH_JSON_TEXT_H
#define BENCH_JSON_TEXT_H

#include <string>

// A JSON string: quoted, with quotes, backslashes and control characters
// escaped. JSON is UTF-8, but a system's error text need not be (Windows
// gives its own in the console's code page): valid UTF-8 passes as it is,
// and any other byte is taken for the Latin-1 character of that number.
std::string json_text(const std::string &text);

// A JSON number in the given format, or null when it was not measured, so
// that no script reads a 0 or a -1 as a figure.
std::string json_figure(double value, bool measured,
                        const char *format = "%.1f");
// The same figure for the text report, whole, or "-" when it was not
// measured, so that no reader takes a 0 for a figure either.
std::string text_figure(double value, bool measured);

#endif
