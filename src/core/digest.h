// SHA-256 of a byte string, behind one function so each platform can use its own crypto library.
#pragma once

#include <array>
#include <string_view>

namespace tallowmere {

std::array<unsigned char, 32> sha256(std::string_view bytes);

}  // namespace tallowmere
