// The stream every connection sends: made and checked a word at a time,
// it must be the same stream as made a byte at a time, from any position,
// and a check must point at the very byte that differs.
#include <gtest/gtest.h>

#include <string>

#include "verify/pattern_stream.h"

namespace {

TEST(PatternStream, AnyStretchFromAnyPositionIsTheSameStream) {
  for (const bool text : {false, true}) {
    const pattern_stream stream(0x5eed0001, text);
    char whole[200];
    stream.fill(0, whole, sizeof whole);
    for (const uint64_t position : {0, 1, 3, 7, 8, 13}) {
      for (const size_t count : {0, 1, 7, 8, 9, 17, 100}) {
        SCOPED_TRACE(std::to_string(position) + "+" + std::to_string(count));
        std::string piece(count, '\0');
        stream.fill(position, &piece[0], count);
        EXPECT_EQ(piece, std::string(whole + position, count));
        EXPECT_EQ(stream.check(position, piece.data(), count), count);
        for (size_t wrong = 0; wrong < count; wrong += 5) {
          std::string changed = piece;
          changed[wrong] ^= 0x20;
          EXPECT_EQ(stream.check(position, changed.data(), count), wrong);
        }
      }
    }
    if (text) {
      for (const char c : whole) {
        EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << (int)c;
      }
    }
  }
}

TEST(PatternStream, EachSeedIsAStreamOfItsOwn) {
  char first[64], second[64];
  pattern_stream(1).fill(0, first, sizeof first);
  EXPECT_LT(pattern_stream(2).check(0, first, sizeof first), 8u);
  pattern_stream(1).fill(8, second, sizeof second);
  EXPECT_LT(pattern_stream(1).check(0, second, sizeof second), 8u)
      << "a stretch checked at another position differs";
}

// The stream's words come from a table of 4 KiB, each pass over it under a
// key of its own: a block of a table's length lost or doubled (or two)
// must still show, in either kind of stream.
TEST(PatternStream, NoStretchRepeatsATableOrTwoFurtherOn) {
  for (const bool text : {false, true}) {
    const pattern_stream stream(0x5eed0001, text);
    for (const uint64_t position : {0, 5, 4093, 8192, 100000}) {
      char stretch[64];
      stream.fill(position, stretch, sizeof stretch);
      for (const uint64_t further : {4096, 8192}) {
        EXPECT_LT(stream.check(position + further, stretch, sizeof stretch), 8u)
            << position << " and " << further << " on, text " << text;
      }
    }
  }
}

} // namespace
