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

// The provider is part of the system; opening it or a hash fails only when memory runs out.
struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(
          BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // BCryptHashData takes a ULONG length: larger pieces go in parts.
  for (std::size_t done = 0; done < bytes.size();) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (!BCRYPT_SUCCESS(
            BCryptHashData(state_->hash, const_cast<unsigned char*>(data + done), n, 0))) {
      throw std::bad_alloc();
    }
    done += n;
  }
}

std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> out{};
  if (!BCRYPT_SUCCESS(
          BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0))) {
    throw std::bad_alloc();
  }
  return out;
}

}  // namespace tallowmere
