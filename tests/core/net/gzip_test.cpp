/*
 * Checks gzip_compress by taking its output apart: the ten header bytes, the DEFLATE data and the
 * eight trailer bytes. A zlib reader must restore the input, and the middle part must equal what
 * raw_deflate_level6 gets from the platform's own compressor. Both tests use sample_document for
 * bulk input, which is the same on each run.
 */
#include "core/net/gzip.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <libdeflate.h>
#endif

#include <cstdint>
#include <string>

#include "support/inflate.h"

namespace tallowmere {
namespace {

#ifdef _WIN32
// Windows compresses with zlib.
std::string raw_deflate_level6(std::string_view data) {
  z_stream zs{};
  // Negative window bits make zlib write raw DEFLATE without header or trailer, which is what the
  // middle of a gzip member holds.
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound leaves room for the whole result, so one Z_FINISH call must reach Z_STREAM_END.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
#else
// Linux compresses with libdeflate.
std::string raw_deflate_level6(std::string_view data) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
  out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}
#endif

std::uint32_t le32(std::string_view bytes) {
  std::uint32_t v = 0;
  // Goes from the last byte down, so bytes[0] ends up lowest: 01 02 00 00 gives 513.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

// Party-like JSON that compresses the way real snapshots do.
std::string sample_document(std::size_t members) {
  std::string doc = "{\"party\":[";
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < members; ++i) {
    // Unsigned arithmetic wraps at 32 bits, so the sequence is the same everywhere.
    x = x * 1103515245 + 12345;
    if (i > 0) doc += ',';
    doc += "{\"name\":\"Member " + std::to_string(i) + "\",\"hp\":" + std::to_string(x % 97) +
           ",\"uuid\":\"" + std::to_string(x) + "-" + std::to_string(x >> 7) +
           "\",\"note\":\"Ærø — ‘quoted’\\n\"}";
  }
  return doc + "]}";
}

TEST(GzipTest, OneMemberWithFixedHeaderAtLevelSix) {
  const std::string cases[] = {"", "a", std::string("\0\xff\r\n", 4), sample_document(20000)};
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  for (const auto& input : cases) {
    SCOPED_TRACE(input.size());
    const std::string gz = gzip_compress(input);
    // Ten header and eight trailer bytes are the least possible; below 18, the size subtractions
    // further down would wrap around.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(gz.substr(0, 10), header);
    // zlib's own gzip reader, which checks the CRC-32 and length trailer and stops at the end
    // of the first member: nothing may follow it.
    EXPECT_EQ(test::inflate_all(gz, 15 + 16), input);
    const std::string_view trailer = std::string_view(gz).substr(gz.size() - 8);
    EXPECT_EQ(le32(trailer.substr(0, 4)), crc32(0, reinterpret_cast<const Bytef*>(input.data()),
                                                static_cast<uInt>(input.size())));
    EXPECT_EQ(le32(trailer.substr(4)), static_cast<std::uint32_t>(input.size()));
    // The DEFLATE data is what the compressor gives at level 6.
    EXPECT_EQ(gz.substr(10, gz.size() - 18), raw_deflate_level6(input));
  }
}

TEST(GzipTest, EqualInputGivesEqualBytes) {
  const std::string doc = sample_document(500);
  EXPECT_EQ(gzip_compress(doc), gzip_compress(doc));
}

}  // namespace
}  // namespace tallowmere
