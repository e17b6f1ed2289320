// A reproducible stream of pseudo-random bytes (zero bytes and bytes from
// 0x80 up included), so that a load generator can check an echo byte for
// byte without keeping what it sent. Any stretch of the stream can be made
// or checked from its position alone: the sender and the checker each keep
// only a count.
#ifndef BENCH_PATTERN_STREAM_H
#define BENCH_PATTERN_STREAM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

class pattern_stream {
public:
  // With text, every byte is printable ASCII (0x20 to 0x7E): no zero byte
  // ends the server's console line early, and nothing is escaped.
  explicit pattern_stream(uint64_t seed = 0, bool text = false)
      : seed_(seed), text_(text) {}

  // The count bytes of the stream from position on.
  void fill(uint64_t position, char *bytes, size_t count) const {
    size_t i = 0;
    // Whole words at a time: the stream is made as fast as it is sent.
    if (!text_) {
      i = edge(position, count);
      walk(position, i, [bytes](size_t k, char byte) {
        bytes[k] = byte;
        return true;
      });
      for (; i + 8 <= count; i += 8) {
        store(bytes + i, word_at((position + i) / 8));
      }
    }
    walk(position + i, count - i, [bytes, i](size_t k, char byte) {
      bytes[i + k] = byte;
      return true;
    });
  }

  // Checks bytes against the stream from position on; returns the index of
  // the first byte that differs, or count when all agree.
  size_t check(uint64_t position, const char *bytes, size_t count) const {
    size_t i = 0;
    if (!text_) {
      i = edge(position, count);
      const size_t head = walk(position, i, [bytes](size_t k, char byte) {
        return bytes[k] == byte;
      });
      if (head != i) {
        return head;
      }
      // A word that differs is walked a byte at a time to find where.
      for (; i + 8 <= count; i += 8) {
        if (load(bytes + i) != word_at((position + i) / 8)) {
          break;
        }
      }
    }
    return i + walk(position + i, count - i, [bytes, i](size_t k, char byte) {
             return bytes[i + k] == byte;
           });
  }

private:
  // How many bytes from position on lie before the next whole word (all of
  // them when fewer than count).
  static size_t edge(uint64_t position, size_t count) {
    const size_t to_word = (size_t)((8 - position % 8) % 8);
    return to_word < count ? to_word : count;
  }

  // A word's bytes, lowest first, as the walk hands them out: on a
  // little-endian processor (which the compiler knows, and folds the test
  // away) the word as it lies in memory, which a byte at a time is not.
  static uint64_t lowest_first(uint64_t word) {
    const uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    if (first == 1) {
      return word;
    }
    uint64_t swapped = 0;
    for (int k = 0; k < 8; k++, word >>= 8) {
      swapped = (swapped << 8) | (word & 0xff);
    }
    return swapped;
  }
  static void store(char *bytes, uint64_t word) {
    word = lowest_first(word);
    std::memcpy(bytes, &word, 8);
  }
  static uint64_t load(const char *bytes) {
    uint64_t word = 0;
    std::memcpy(&word, bytes, 8);
    return lowest_first(word);
  }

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
