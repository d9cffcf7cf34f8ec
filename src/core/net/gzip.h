// gzip compression of a whole document in memory.
#pragma once

#include <string>
#include <string_view>

namespace tallowmere {

// One RFC 1952 member at DEFLATE level 6 with the fixed header 1F 8B 08 00 00 00 00 00 00 FF
// (no name, modification time 0, operating system "unknown"), so equal input gives equal bytes.
std::string gzip_compress(std::string_view data);

}  // namespace tallowmere
