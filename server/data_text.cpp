#include "data_text.h"

static int shown_as_is(unsigned char byte) {
  return (byte >= 0x20 && byte != 0x7f) || byte == '\t' || byte == '\r' ||
         byte == '\n';
}

int format_data_text(const char *bytes, int count, char *text) {
  static const char hex[] = "0123456789ABCDEF";
  int length = 0;
  for (int i = 0; i < count && bytes[i] != '\0'; i++) {
    const unsigned char byte = (unsigned char)bytes[i];
    if (shown_as_is(byte)) {
      text[length++] = (char)byte;
    } else {
      text[length++] = '\\';
      text[length++] = 'x';
      text[length++] = hex[byte >> 4];
      text[length++] = hex[byte & 0x0f];
    }
  }
  text[length] = '\0';
  return length;
}
