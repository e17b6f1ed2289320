/*
 * Checks that format_data_text stops at the first zero byte or at the count, whichever comes
 * first, escapes control bytes other than tab, CR and LF, and ends the text with a zero.
 */
#include "data_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string format(const std::string &bytes) {
  // A byte grows to at most four characters, as 0x1b does to \x1B; one more holds the ending zero.
  std::vector<char> text(4 * bytes.size() + 1, '#');
  const int length =
      format_data_text(bytes.data(), (int)bytes.size(), text.data());
  EXPECT_EQ(text[length], '\0');
  return std::string(text.data(), (size_t)length);
}

} // namespace

TEST(DataText, ShowsTheBytesUpToTheFirstZeroEscapingControlBytes) {
  using namespace std::string_literals;
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"hello\r\n", "hello\r\n"},
      {"", ""},
      {"a\0b"s, "a"},
      {"\0abc"s, ""},
      {"tab\there", "tab\there"},
      {"\x1b[2J\x07", "\\x1B[2J\\x07"},
      {"\x01\x1f\x7f ~", "\\x01\\x1F\\x7F ~"},
      {"a\x1b\0\x1b"s, "a\\x1B"},
      {"se\xc3\xb1or \x80\xff", "se\xc3\xb1or \x80\xff"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(format(c.bytes), c.text);
  }
}

TEST(DataText, StopsAtTheCountEvenWithoutAZeroByte) {
  const char bytes[] = {'a', 'b', 'c', 'X', 'Y'};
  char text[16];
  EXPECT_EQ(format_data_text(bytes, 3, text), 3);
  EXPECT_STREQ(text, "abc");
}

TEST(DataText, AFullReceiveOfControlBytesFitsTheCapacity) {
  std::string bytes(8000, '\x1b');
  // 8000 escaped bytes take 32000 characters, so the ending zero lands on the capacity's last
  // place; the # after it would show an overrun.
  std::vector<char> text(DATA_TEXT_CAPACITY + 8, '#');
  EXPECT_EQ(format_data_text(bytes.data(), 8000, text.data()), 32000);
  EXPECT_EQ(text[DATA_TEXT_CAPACITY - 1], '\0');
  EXPECT_EQ(text[DATA_TEXT_CAPACITY], '#');
}
