// A reproducible stream of pseudo-random bytes (zero bytes and bytes from
// 0x80 up included), so that a load generator can check an echo byte for
// byte without keeping what it sent. Any stretch of the stream can be made
// or checked from its position alone: the sender and the checker each keep
// only a count.
#ifndef BENCH_PATTERN_STREAM_H
#define BENCH_PATTERN_STREAM_H

#include <cstddef>
#include <cstdint>

class pattern_stream {
public:
  // With text, every byte is printable ASCII (0x20 to 0x7E): no zero byte
  // ends the server's console line early, and nothing is escaped.
  explicit pattern_stream(uint64_t seed = 0, bool text = false)
      : seed_(seed), text_(text) {}

  // The count bytes of the stream from position on.
  void fill(uint64_t position, char *bytes, size_t count) const {
    walk(position, count, [bytes](size_t i, char byte) {
      bytes[i] = byte;
      return true;
    });
  }

  // Checks bytes against the stream from position on; returns the index of
  // the first byte that differs, or count when all agree.
  size_t check(uint64_t position, const char *bytes, size_t count) const {
    return walk(position, count,
                [bytes](size_t i, char byte) { return bytes[i] == byte; });
  }

private:
  // Hands each byte of the stretch to each(index, byte) until it returns
  // false; returns the index where it stopped, or count.
  template <typename Each>
  size_t walk(uint64_t position, size_t count, Each each) const {
    size_t i = 0;
    while (i < count) {
      const uint64_t word = word_at((position + i) / 8);
      for (unsigned b = (unsigned)((position + i) % 8); b < 8 && i < count;
           b++, i++) {
        const auto byte = (unsigned char)(word >> (8 * b));
        if (!each(i, (char)(text_ ? 0x20 + byte % 95 : byte))) {
          return i;
        }
      }
    }
    return count;
  }

  // splitmix64, whose n-th output depends on n alone.
  uint64_t word_at(uint64_t n) const {
    uint64_t z = seed_ + (n + 1) * 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  uint64_t seed_;
  bool text_;
};

#endif
