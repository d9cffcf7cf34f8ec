/*
 * Checks the text helpers on UTF-8 input: trimming, ASCII-only case folding, and cutting to one
 * line. Invalid bytes survive trimming, while one_line replaces them.
 */
#include "protocol/text.h"

#include <gtest/gtest.h>

namespace tallowmere {
namespace {

TEST(TextTest, TrimRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode(" \t/a b\n"), "/a b");
  EXPECT_EQ(trim_unicode("\u00a0\u3000/games\u2003"), "/games");
  EXPECT_EQ(trim_unicode(" \u2009 "), "");
  EXPECT_EQ(trim_unicode("\xff/x\xfe"), "\xff/x\xfe");  // invalid bytes are kept
}

// Only A to Z change: bytes of other scripts, and UTF-8 sequences, stay as they are.
TEST(TextTest, AsciiLowerTouchesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("BG3_DX11.EXE"), "bg3_dx11.exe");
  // These four characters sit right beside the ranges A to Z and a to z, where an off-by-one
  // comparison would show.
  EXPECT_EQ(ascii_lower("@[`{ Zz"), "@[`{ zz");
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // "ÉTé"
  EXPECT_TRUE(equal_ignoring_ascii_case("LibraryFolders", "libraryfolders"));
  EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\x89", "\xC3\xA9")) << "É is not é here";
  EXPECT_FALSE(equal_ignoring_ascii_case("path", "paths"));
}

TEST(TextTest, OneLineKeepsTheFirstLineUpToTheLimit) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // The ellipsis counts toward the limit: eleven characters at limit 10 become nine plus "…". A
  // lone final newline cuts nothing off, so it adds none.
  const Case cases[] = {
      {"short", 10, "short"},
      {"line one\nline two", 300, "line one…"},
      {"crlf\r\nrest", 300, "crlf…"},
      {"final newline only\n", 300, "final newline only"},
      {"0123456789", 10, "0123456789"},
      {"0123456789a", 10, "012345678…"},
      {"0123456789\nmore", 10, "012345678…"},
      {e_acute + e_acute + e_acute, 2, e_acute + "…"},  // characters, not bytes
      {"bad \xFF byte", 300, "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.in, c.max), c.out) << c.in;
  // Without a limit given, 300 characters apply: 299 letters plus the ellipsis, which takes
  // several bytes.
  EXPECT_EQ(one_line(std::string(5000, 'a')).size(), 299u + std::string("…").size());
}

}  // namespace
}  // namespace tallowmere
