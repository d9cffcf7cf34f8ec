/*
 * Compresses a document into one gzip member with zlib's streaming calls, feeding input in parts
 * and growing the output as needed.
 */
#include "core/net/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

namespace tallowmere {

std::string gzip_compress(std::string_view data) {
  z_stream zs{};
  // Window bits 15 + 16 asks zlib for a gzip wrapper instead of a zlib one.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  // Without an explicit header zlib stamps the OS byte with the build platform's code.
  gz_header header{};
  header.os = 255;
  // zlib keeps this pointer and reads it during deflate, so `header` must outlive the loop.
  deflateSetHeader(&zs, &header);

  // zlib counts in uInt: with 32 bits, 5 GiB goes in as 4294967295 bytes and then 1073741825.
  constexpr std::size_t max_chunk = std::numeric_limits<uInt>::max();
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(std::min<std::size_t>(data.size(), max_chunk))));
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0 && in_pos < data.size()) {
      const std::size_t n = std::min(data.size() - in_pos, max_chunk);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
      zs.avail_in = static_cast<uInt>(n);
      in_pos += n;
    }
    // The first size covers one input part; the extra 64 allows growth even from 0.
    if (out_pos == out.size()) out.resize(out.size() * 2 + 64);
    const std::size_t room = std::min(out.size() - out_pos, max_chunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + out_pos);
    zs.avail_out = static_cast<uInt>(room);
    // Empty input finishes at once and still gives a complete member.
    const int flush = (in_pos == data.size()) ? Z_FINISH : Z_NO_FLUSH;
    rc = deflate(&zs, flush);
    out_pos += room - zs.avail_out;
    // Z_BUF_ERROR only means no progress was possible; the next round supplies room or input.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      deflateEnd(&zs);
      throw std::bad_alloc();
    }
  }
  deflateEnd(&zs);
  out.resize(out_pos);
  return out;
}

}  // namespace tallowmere
