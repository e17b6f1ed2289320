#include "measure/json_text.h"

#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at text[at], or 0 when there is
// none (a stray continuation byte, a sequence cut short, an overlong or
// surrogate form, or a number past U+10FFFF).
size_t utf8_length(const std::string &text, size_t at) {
  const auto byte = [&text](size_t i) { return (unsigned char)text[i]; };
  const unsigned first = byte(at);
  size_t length = 0;
  unsigned lowest = 0, code = 0;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2, lowest = 0x80, code = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3, lowest = 0x800, code = first & 0x0F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4, lowest = 0x10000, code = first & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) {
    return 0;
  }
  for (size_t i = 1; i < length; i++) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      return 0;
    }
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  return code >= lowest && code <= 0x10FFFF && !surrogate ? length : 0;
}

std::string escaped(unsigned code) {
  char text[8];
  (void)std::snprintf(text, sizeof text, "\\u%04x", code);
  return text;
}

} // namespace

std::string json_figure(double value, bool measured, const char *format) {
  if (!measured) {
    return "null";
  }
  char text[64];
  (void)std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string text_figure(double value, bool measured) {
  return measured ? json_figure(value, true, "%.0f") : "-";
}

std::string json_text(const std::string &text) {
  std::string quoted = "\"";
  for (size_t at = 0; at < text.size();) {
    const auto c = (unsigned char)text[at];
    size_t length = 1;
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += (char)c;
    } else if (c >= 0x20 && c < 0x7F) {
      quoted += (char)c;
    } else if (c >= 0x80 && (length = utf8_length(text, at)) != 0) {
      quoted.append(text, at, length);
    } else {
      // A control character, or a byte that is no part of valid UTF-8.
      quoted += escaped(c);
      length = 1;
    }
    at += length;
  }
  return quoted + "\"";
}
