#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>

#include "core/net/gzip.h"

namespace tallowmere {

namespace {

constexpr char HEADER[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
constexpr std::size_t TRAILER_BYTES = 8;

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

void put_le32(char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

// libdeflate compresses a whole buffer at once, well over twice as fast as zlib at the same level.
// The header is written here rather than by libdeflate's gzip wrapper, so that it stays the same
// bytes whatever the library's version does with its flags.
//
// The output goes into a buffer that is not cleared first: its bound is a little more than the
// document, which compresses to about a tenth, and clearing it would write every page of it.
std::string gzip_compress(std::string_view data) {
  std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(libdeflate_alloc_compressor(6));
  if (!compressor) throw std::bad_alloc();
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), data.size());
  std::unique_ptr<char[]> buffer(new char[sizeof HEADER + bound + TRAILER_BYTES]);
  char* out = buffer.get();
  std::copy(std::begin(HEADER), std::end(HEADER), out);
  const std::size_t body = libdeflate_deflate_compress(compressor.get(), data.data(), data.size(),
                                                       out + sizeof HEADER, bound);
  // Within the bound the compressor always succeeds.
  if (body == 0) throw std::bad_alloc();
  char* trailer = out + sizeof HEADER + body;
  put_le32(trailer, libdeflate_crc32(0, data.data(), data.size()));
  put_le32(trailer + 4, static_cast<std::uint32_t>(data.size()));
  return std::string(out, sizeof HEADER + body + TRAILER_BYTES);
}

}  // namespace tallowmere
