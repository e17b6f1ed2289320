// A reproducible stream of pseudo-random bytes (zero bytes and bytes from
// 0x80 up included), so that a load generator can check an echo byte for
// byte without keeping what it sent. Any stretch of the stream can be made
// or checked from its position alone: the sender and the checker each keep
// only a count.
//
// Its words are a table of random words, the same for every stream, each
// pass over the table xored with a key of its own, made from the seed and
// the pass's number: no stretch of one stream is a stretch of another, nor
// of itself elsewhere, and a word costs a load and an exclusive or, so that
// the tool makes and checks a stream for less than the server it measures
// spends echoing it.
#ifndef BENCH_PATTERN_STREAM_H
#define BENCH_PATTERN_STREAM_H

#include <algorithm>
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
      for (; i + 8 <= count;) {
        const uint64_t word = (position + i) / 8;
        const uint64_t key = key_of(word / TABLE_WORDS);
        const size_t from = (size_t)(word % TABLE_WORDS);
        const size_t words = std::min((count - i) / 8, TABLE_WORDS - from);
        const uint64_t *const run = table() + from;
        for (size_t k = 0; k < words; k++) {
          store(bytes + i + 8 * k, run[k] ^ key);
        }
        i += 8 * words;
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
      // Whole runs of words compared at once; a run that differs is
      // walked a byte at a time to find where.
      for (; i + 8 <= count;) {
        const uint64_t word = (position + i) / 8;
        const uint64_t key = key_of(word / TABLE_WORDS);
        const size_t from = (size_t)(word % TABLE_WORDS);
        const size_t words =
            std::min({(count - i) / 8, TABLE_WORDS - from, size_t{64}});
        const uint64_t *const run = table() + from;
        uint64_t differ = 0;
        for (size_t k = 0; k < words; k++) {
          differ |= load(bytes + i + 8 * k) ^ run[k] ^ key;
        }
        if (differ != 0) {
          break;
        }
        i += 8 * words;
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

  static const size_t TABLE_WORDS = 512; // 4 KiB: stays in the cache

  // splitmix64, whose n-th output depends on n alone.
  static uint64_t splitmix(uint64_t seed, uint64_t n) {
    uint64_t z = seed + (n + 1) * 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  static const uint64_t *table() {
    struct words {
      uint64_t at[TABLE_WORDS];
      words() {
        for (size_t n = 0; n < TABLE_WORDS; n++) {
          at[n] = splitmix(0x7ab1e, n);
        }
      }
    };
    static const words made;
    return made.at;
  }

  uint64_t key_of(uint64_t pass) const { return splitmix(seed_, pass); }

  uint64_t word_at(uint64_t n) const {
    return table()[n % TABLE_WORDS] ^ key_of(n / TABLE_WORDS);
  }

  uint64_t seed_;
  bool text_;
};

#endif
