// SHA-256 of a byte string, behind one small interface so each platform can use its own crypto
// library.
#pragma once

#include <array>
#include <memory>
#include <string_view>

namespace tallowmere {

// A digest taken piece by piece: update() with each piece in order, then finish() once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  std::array<unsigned char, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

inline std::array<unsigned char, 32> sha256(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish();
}

}  // namespace tallowmere
