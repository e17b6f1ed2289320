// A reproducible stream of pseudo-random bytes (zero bytes and bytes from
// 0x80 up included), so that a load generator can check an echo byte for
// byte without keeping what it sent: one copy of the stream writes, a
// second copy with the same seed checks what comes back.
#ifndef BENCH_PATTERN_STREAM_H
#define BENCH_PATTERN_STREAM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

class pattern_stream {
public:
  explicit pattern_stream(uint64_t seed = 0) : state_(seed) {}

  void fill(char *bytes, size_t count) {
    for (size_t i = 0; i < count; i++) {
      bytes[i] = next();
    }
  }

  // Checks bytes against the stream; returns the index of the first byte
  // that differs, or count when all agree.
  size_t check(const char *bytes, size_t count) {
    for (size_t i = 0; i < count; i++) {
      if (bytes[i] != next()) {
        return i;
      }
    }
    return count;
  }

private:
  char next() {
    if (left_ == 0) {
      // splitmix64: eight bytes a step.
      uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      word_ = z ^ (z >> 31);
      left_ = 8;
    }
    left_--;
    const char byte = (char)(word_ & 0xff);
    word_ >>= 8;
    return byte;
  }

  uint64_t state_;
  uint64_t word_ = 0;
  int left_ = 0;
};

#endif
