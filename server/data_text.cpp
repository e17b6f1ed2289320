#include "data_text.h"

#include <cstring>

namespace {

// What each byte becomes in the text: itself, or \xHH for a control byte
// other than TAB, CR and LF. Four characters are kept for every byte, so
// that each byte is one copy and one step, without a branch: this runs
// over every byte every client sends.
struct byte_texts {
  char text[256][4];
  unsigned char width[256];
  constexpr byte_texts() : text(), width() {
    const char hex[] = "0123456789ABCDEF";
    for (int byte = 0; byte < 256; byte++) {
      const bool control = byte < 0x20 || byte == 0x7f;
      const bool layout = byte == '\t' || byte == '\r' || byte == '\n';
      if (control && !layout) {
        text[byte][0] = '\\';
        text[byte][1] = 'x';
        text[byte][2] = hex[byte >> 4];
        text[byte][3] = hex[byte & 0x0f];
        width[byte] = 4;
      } else {
        text[byte][0] = (char)byte;
        width[byte] = 1;
      }
    }
  }
};

constexpr byte_texts texts;

} // namespace

int format_data_text(const char *bytes, int count, char *text) {
  const char *zero =
      static_cast<const char *>(memchr(bytes, '\0', (size_t)count));
  const int shown = zero != nullptr ? (int)(zero - bytes) : count;
  int length = 0;
  for (int i = 0; i < shown; i++) {
    const unsigned char byte = (unsigned char)bytes[i];
    memcpy(text + length, texts.text[byte], 4);
    length += texts.width[byte];
  }
  text[length] = '\0';
  return length;
}
