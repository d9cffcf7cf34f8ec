// Inflating what the agent compressed, to compare it with what went in.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace tallowmere::test {

// The whole stream inflated with the given zlib window bits (15 + 16 for a gzip member), or a
// marker text when it is not one complete stream.
inline std::string inflate_all(std::string_view data, int window_bits) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return "<init failed>";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole ? out : "<inflate failed>";
}

}  // namespace tallowmere::test
