// SHA-256 of a byte string, behind one small interface so each platform can use its own crypto
// library.
#pragma once

#include <array>
#include <string_view>

namespace tallowmere {

// A SHA-256 digest: what the sync worker and the live streamer compare versions by.
using Digest = std::array<unsigned char, 32>;

// Fails only when memory runs out (std::bad_alloc).
Digest sha256(std::string_view bytes);

}  // namespace tallowmere
