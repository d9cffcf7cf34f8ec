/*
 * Checks sha256 against known pairs of input and digest, written as lowercase hex so that a
 * mismatch can be read.
 */
#include "core/net/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowmere {
namespace {

std::string hex(const Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Taking the byte as unsigned char keeps both indexes within 0 to 15: 0xe3 gives digits[14],
  // then digits[3], so "e3".
  for (unsigned char b : digest) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

struct Case {
  std::string input;
  const char* expected;
};

const std::vector<Case>& known_vectors() {
  // The length 3 keeps the zero byte inside the last input; from the bare literal it would end
  // after "a".
  static const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  return cases;
}

TEST(DigestTest, Sha256KnownVectors) {
  for (const auto& c : known_vectors())
    EXPECT_EQ(hex(sha256(c.input)), c.expected) << c.input.size();
}

}  // namespace
}  // namespace tallowmere
