#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: bcrypt.h depends on it.
#include <bcrypt.h>

#include <algorithm>
#include <new>

#include "core/digest.h"

namespace tallowmere {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // BCryptHash takes a ULONG length; larger inputs go through a hash object piece by piece.
  // The provider is part of the system; opening it or a hash fails only when memory runs out.
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    throw std::bad_alloc();
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
    BCryptCloseAlgorithmProvider(algorithm, 0);
    throw std::bad_alloc();
  }
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<unsigned char*>(data + done), n, 0));
    done += n;
  }
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) throw std::bad_alloc();
  return out;
}

}  // namespace tallowmere
