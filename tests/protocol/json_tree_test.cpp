/*
 * Parses JSON text into a tree and writes it back, checking what the tree preserves and how the
 * writer normalizes it. The tree keeps numbers as text and members in file order, repeats
 * included; sorting happens when it is written. Failures are matched by message, with the line and
 * column where parsing stopped.
 */
#include "protocol/json_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace tallowmere {
namespace {

// Uses EXPECT because gtest's ASSERT macros cannot return from a function that yields a value; a
// failed parse is recorded and gives "".
std::string rewritten(std::string_view text) {
  auto tree = parse_json_tree(text);
  EXPECT_TRUE(tree) << (tree ? "" : tree.error());
  return tree ? write_json_tree(tree->root) : "";
}

// Numbers come back as written, whatever a double or a 64-bit integer would make of them; members
// come back sorted by key, strings re-escaped, empty containers short.
TEST(JsonTreeTest, RewriteKeepsNumbersAsWrittenAndSortsKeys) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-0.1000000000000000055511151231257827", "-0.1000000000000000055511151231257827"},
      {"1E300", "1E300"},
      {"-1.50e-7", "-1.50e-7"},
      {"18446744073709551615", "18446744073709551615"},
      {R"({"b":1,"a":{"d":[],"c":{}}})",
       "{\n  \"a\": {\n    \"c\": {},\n    \"d\": []\n  },\n  \"b\": 1\n}"},
      {R"([true,false,null,"\u00e9\n"])", "[\n  true,\n  false,\n  null,\n  \"é\\n\"\n]"},
      {R"({"Z":0,"a":0,"é":0})", "{\n  \"Z\": 0,\n  \"a\": 0,\n  \"é\": 0\n}"},
  };
  // Keys sort by byte, not by alphabet: "Z" (0x5A) precedes "a" (0x61), and "é" comes last since
  // its UTF-8 starts with 0xC3.
  for (const auto& c : cases) EXPECT_EQ(rewritten(c.text), c.expected) << c.text;
}

TEST(JsonTreeTest, MembersStayInFileOrderAndTheFirstRepeatIsNamed) {
  auto tree = parse_json_tree(R"({"x":1,"y":{"k":1,"k":2},"x":3})");
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->root.members.size(), 3u);
  EXPECT_EQ(tree->root.members[0].first, "x");
  EXPECT_EQ(tree->root.members[2].second.text, "3");
  // The second "k" is met before the second "x", although "x" belongs to the outer object.
  EXPECT_EQ(tree->repeated_key, "k") << "the inner repeat comes first";
  EXPECT_FALSE(parse_json_tree(R"({"x":{"x":1}})")->repeated_key) << "same key, two objects";
}

TEST(JsonTreeTest, ErrorsNameThePlaceOrTheDepth) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Columns count from 1: in "{} {}" the second value starts at column 4.
  const Case cases[] = {
      {"{\n  \"a\": 1,\n  oops\n}", "is not valid JSON (line 3, column 3)"},
      {"{} {}", "is not valid JSON (line 1, column 4)"},
      {"", "is not valid JSON (line 1, column 1)"},
      {"\"\xFF\"", "is not valid JSON (line 1, column 2)"},
      {std::string(JSON_TREE_MAX_DEPTH + 1, '['), "is nested too deeply"},
  };
  for (const auto& c : cases) {
    auto tree = parse_json_tree(c.text);
    ASSERT_FALSE(tree) << c.text;
    EXPECT_EQ(tree.error(), c.error) << c.text;
  }
  // Brackets are closed here, so depth is the sole thing that could fail.
  EXPECT_TRUE(parse_json_tree(std::string(JSON_TREE_MAX_DEPTH, '[') +
                              std::string(JSON_TREE_MAX_DEPTH, ']')))
      << "the limit itself is fine";
}

}  // namespace
}  // namespace tallowmere
