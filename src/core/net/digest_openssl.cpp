#include <openssl/evp.h>

#include <new>

#include "core/net/digest.h"

namespace tallowmere {

Digest sha256(std::string_view bytes) {
  Digest out{};
  unsigned int len = 0;
  // The EVP call fails only when it cannot allocate.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return out;
}

}  // namespace tallowmere
