#include "core/digest.h"

#include <openssl/evp.h>

#include <new>

namespace tallowmere {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  // EVP_Digest fails only when it cannot allocate its context.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return out;
}

}  // namespace tallowmere
