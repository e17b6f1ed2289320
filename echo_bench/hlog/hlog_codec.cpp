#include "hlog/hlog_codec.h"

#include <cstdint>
#include <cstring>
#include <vector>
#include <zlib.h>

#include "platform/bench_platform.h"

namespace {

// HdrHistogram's cookies: the V2 encoding and its compressed wrapper, each
// with its word size (8 bytes) in the second nibble.
const uint32_t ENCODING_COOKIE = 0x1c849313;
const uint32_t COMPRESSED_COOKIE = 0x1c849314;
const size_t HEADER_BYTES = 40;     // the encoding's header
const size_t WRAPPER_BYTES = 8;     // cookie and compressed length
const size_t MOST_LEB128_BYTES = 9; // a 64-bit value

void put_big_endian(std::string &out, uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out += (char)(uint8_t)(value >> shift);
  }
}

uint64_t big_endian(const std::string &in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; i++) {
    value = value << 8 | (uint8_t)in[at + (size_t)i];
  }
  return value;
}

// HdrHistogram's ZigZagEncoding: seven bits a byte, the high bit saying
// more follow, and the ninth byte whole.
void put_zig_zag(std::string &out, int64_t value) {
  const auto bits = (uint64_t)value;
  uint64_t v = (bits << 1) ^ (0 - (bits >> 63)); // the sign in every bit
  for (size_t i = 0; i + 1 < MOST_LEB128_BYTES && v >= 0x80; i++) {
    out += (char)(uint8_t)(v | 0x80);
    v >>= 7;
  }
  out += (char)(uint8_t)v;
}

bool zig_zag(const std::string &in, size_t &at, int64_t &value) {
  uint64_t v = 0;
  for (size_t i = 0; i < MOST_LEB128_BYTES; i++) {
    if (at == in.size()) {
      return false;
    }
    const auto byte = (uint8_t)in[at++];
    if (i + 1 == MOST_LEB128_BYTES) {
      v |= (uint64_t)byte << 56;
      break;
    }
    v |= (uint64_t)(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      break;
    }
  }
  value = (int64_t)(v >> 1) ^ -(int64_t)(v & 1);
  return true;
}

std::string double_bits(double d) {
  uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  std::string out;
  put_big_endian(out, bits, 8);
  return out;
}

} // namespace

std::string hlog_encode(const latency_histogram &h) {
  const std::vector<uint64_t> &counts = h.counts();
  size_t limit = counts.size();
  while (limit > 0 && counts[limit - 1] == 0) {
    limit--;
  }
  std::string payload;
  for (size_t i = 0; i < limit;) {
    if (counts[i] != 0) {
      put_zig_zag(payload, (int64_t)counts[i++]);
      continue;
    }
    int64_t zeros = 0;
    while (i < limit && counts[i] == 0) {
      zeros++;
      i++;
    }
    put_zig_zag(payload, zeros == 1 ? 0 : -zeros);
  }
  std::string plain;
  put_big_endian(plain, ENCODING_COOKIE, 4);
  put_big_endian(plain, payload.size(), 4);
  put_big_endian(plain, 0, 4); // no normalising offset
  put_big_endian(plain, latency_histogram::SIGNIFICANT_DIGITS, 4);
  put_big_endian(plain, latency_histogram::LOWEST, 8);
  put_big_endian(plain, latency_histogram::HIGHEST, 8);
  plain += double_bits(1.0); // integer to double conversion ratio
  plain += payload;

  uLongf packed_size = compressBound((uLong)plain.size());
  std::vector<Bytef> packed(packed_size);
  // Both buffers are sized to zlib's bound: it cannot fail.
  (void)compress(packed.data(), &packed_size,
                 reinterpret_cast<const Bytef *>(plain.data()),
                 (uLong)plain.size());
  std::string wrapped;
  put_big_endian(wrapped, COMPRESSED_COOKIE, 4);
  put_big_endian(wrapped, packed_size, 4);
  wrapped.append(reinterpret_cast<const char *>(packed.data()), packed_size);
  return base64_encode(wrapped);
}

bool hlog_decode(const std::string &text, latency_histogram &into,
                 std::string &why) {
  std::string wrapped;
  if (!base64_decode(text, wrapped)) {
    why = "the histogram is not base64";
    return false;
  }
  if (wrapped.size() < WRAPPER_BYTES ||
      big_endian(wrapped, 0, 4) != COMPRESSED_COOKIE) {
    why = "not a compressed V2 HdrHistogram (wrong cookie)";
    return false;
  }
  const uint64_t packed_size = big_endian(wrapped, 4, 4);
  if (packed_size != wrapped.size() - WRAPPER_BYTES) {
    why = "the compressed histogram is cut short or too long";
    return false;
  }
  // Nothing this layout can hold takes more than a full-length payload.
  const size_t steps = into.counts().size();
  std::vector<Bytef> plain(HEADER_BYTES + MOST_LEB128_BYTES * steps);
  uLongf plain_size = (uLongf)plain.size();
  if (uncompress(plain.data(), &plain_size,
                 reinterpret_cast<const Bytef *>(wrapped.data()) +
                     WRAPPER_BYTES,
                 (uLong)packed_size) != Z_OK) {
    why = "the histogram does not decompress";
    return false;
  }
  const std::string in(reinterpret_cast<const char *>(plain.data()),
                       plain_size);
  if (in.size() < HEADER_BYTES || big_endian(in, 0, 4) != ENCODING_COOKIE) {
    why = "not a V2 HdrHistogram encoding (wrong cookie)";
    return false;
  }
  if (big_endian(in, 4, 4) != in.size() - HEADER_BYTES) {
    why = "the histogram's counts are cut short or too long";
    return false;
  }
  if (big_endian(in, 8, 4) != 0 ||
      big_endian(in, 12, 4) != latency_histogram::SIGNIFICANT_DIGITS ||
      big_endian(in, 16, 8) != latency_histogram::LOWEST ||
      in.compare(32, 8, double_bits(1.0)) != 0) {
    why = "a histogram of another precision or unit (echo_bench keeps 3 "
          "significant digits of whole microseconds)";
    return false;
  }
  latency_histogram read;
  size_t at = HEADER_BYTES;
  for (size_t index = 0; at < in.size();) {
    int64_t count = 0;
    if (!zig_zag(in, at, count)) {
      why = "the histogram's counts are cut short";
      return false;
    }
    const uint64_t steps_taken = count < 0 ? (uint64_t)-count : 1;
    if (steps_taken > steps - index) {
      why = "the histogram holds values past an hour";
      return false;
    }
    if (count > 0) {
      read.add_at(index, (uint64_t)count);
    }
    index += (size_t)steps_taken;
  }
  into.add(read);
  return true;
}
