// A JSON tree that keeps every number as written and every member in file order, for rewriting a
// file that is not ours: integers beyond 64 bits and decimals with many digits come out with the
// same value, and repeated keys are noticed rather than merged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/result.h"

namespace tallowmere {

struct JsonNode {
  enum class Kind { Null, Boolean, Number, String, Array, Object };
  explicit JsonNode(Kind k = Kind::Null) : kind(k) {}

  Kind kind;
  bool boolean = false;
  std::string text;  // a number as written, or a string's decoded content
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;  // in file order
};

struct JsonTree {
  JsonNode root;
  // The first key given twice in one object, if any.
  std::optional<std::string> repeated_key;
};

// Far beyond any file this is for; keeps the recursive writer off the end of the stack.
inline constexpr std::size_t JSON_TREE_MAX_DEPTH = 512;

// Parses one JSON value (strict JSON, valid UTF-8). The error reads as what is wrong with the
// text, for the caller to put the text's name in front: "is nested too deeply" beyond
// JSON_TREE_MAX_DEPTH, or "is not valid JSON (line L, column C)" at the first offending byte.
Result<JsonTree> parse_json_tree(std::string_view text);

// Two-space pretty print with each object's members in ascending byte order of their keys (a
// stable sort: repeated keys keep their order), no final newline.
std::string write_json_tree(const JsonNode& node);

}  // namespace tallowmere
