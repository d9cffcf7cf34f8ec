#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: bcrypt.h depends on it.
#include <bcrypt.h>

#include <algorithm>
#include <new>

#include "core/net/digest.h"

namespace tallowmere {

namespace {

// The provider is part of the system; opening it or a hash fails only when memory runs out.
struct Handles {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Handles() {
    if (hash) BCryptDestroyHash(hash);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

}  // namespace

Digest sha256(std::string_view bytes) {
  Handles h;
  if (!BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(&h.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(BCryptCreateHash(h.algorithm, &h.hash, nullptr, 0, nullptr, 0, 0))) {
    throw std::bad_alloc();
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // BCryptHashData takes a ULONG length: larger inputs go in parts.
  for (std::size_t done = 0; done < bytes.size();) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (!BCRYPT_SUCCESS(BCryptHashData(h.hash, const_cast<unsigned char*>(data + done), n, 0))) {
      throw std::bad_alloc();
    }
    done += n;
  }
  Digest out{};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(h.hash, out.data(), static_cast<ULONG>(out.size()), 0))) {
    throw std::bad_alloc();
  }
  return out;
}

}  // namespace tallowmere
