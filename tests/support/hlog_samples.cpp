/*
 * Builds histograms from pairs of value and count, and makes altered encodings of them: the
 * encoded text is unwrapped and inflated, edited as plain bytes, then compressed and wrapped
 * again.
 */
#include "hlog_samples.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <zlib.h>

#include "hlog/hlog_codec.h"
#include "platform/bench_platform.h"

latency_histogram histogram_of(const std::vector<std::pair<double, int>> &v) {
  latency_histogram h;
  for (const auto &value : v) {
    for (int i = 0; i < value.second; i++) {
      h.record(value.first);
    }
  }
  return h;
}

std::string reencoded(const latency_histogram &h,
                      void (*edit)(std::string &plain)) {
  std::string wrapped;
  EXPECT_TRUE(base64_decode(hlog_encode(h), wrapped));
  // Room for 1 MiB of inflated bytes; more than that makes uncompress fail.
  std::vector<Bytef> plain(1 << 20);
  uLongf size = (uLongf)plain.size();
  EXPECT_EQ(uncompress(plain.data(), &size,
                       reinterpret_cast<const Bytef *>(wrapped.data()) + 8,
                       (uLong)wrapped.size() - 8),
            Z_OK);
  std::string bytes(reinterpret_cast<const char *>(plain.data()), size);
  edit(bytes);
  uLongf packed_size = compressBound((uLong)bytes.size());
  std::vector<Bytef> packed(packed_size);
  EXPECT_EQ(compress(packed.data(), &packed_size,
                     reinterpret_cast<const Bytef *>(bytes.data()),
                     (uLong)bytes.size()),
            Z_OK);
  // The first four bytes are kept, and the next four become the new compressed size, highest byte
  // first: 300 is written as 0, 0, 1, 44.
  std::string out = wrapped.substr(0, 4);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += (char)(uint8_t)(packed_size >> shift);
  }
  out.append(reinterpret_cast<const char *>(packed.data()), packed_size);
  return base64_encode(out);
}
