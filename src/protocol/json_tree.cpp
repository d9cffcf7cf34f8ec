#include "protocol/json_tree.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

namespace tallowmere {

namespace {

class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return add(JsonNode{}); }
  bool boolean(bool value) {
    JsonNode n{JsonNode::Kind::Boolean};
    n.boolean = value;
    return add(std::move(n));
  }
  bool number_integer(json::number_integer_t value) { return number(std::to_string(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return number(std::to_string(value)); }
  bool number_float(json::number_float_t, const json::string_t& as_written) {
    return number(as_written);
  }
  bool string(json::string_t& value) {
    JsonNode n{JsonNode::Kind::String};
    n.text = std::move(value);
    return add(std::move(n));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonNode::Kind::Object); }
  bool key(json::string_t& key) {
    Open& top = stack_.back();
    if (!top.keys.insert(key).second && !repeated_key_) repeated_key_ = key;
    top.key = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonNode::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_position_ = position;
    return false;
  }

  JsonNode& root() { return root_; }
  bool too_deep() const { return too_deep_; }
  std::size_t error_position() const { return error_position_; }
  std::optional<std::string>& repeated_key() { return repeated_key_; }

 private:
  struct Open {
    JsonNode node;
    std::string key;
    std::set<std::string> keys;
  };

  bool number(std::string text) {
    JsonNode n{JsonNode::Kind::Number};
    n.text = std::move(text);
    return add(std::move(n));
  }

  bool add(JsonNode node) {
    if (stack_.empty()) {
      root_ = std::move(node);
    } else if (Open& top = stack_.back(); top.node.kind == JsonNode::Kind::Array) {
      top.node.items.push_back(std::move(node));
    } else {
      top.node.members.emplace_back(std::move(top.key), std::move(node));
    }
    return true;
  }

  bool open(JsonNode::Kind kind) {
    if (stack_.size() >= JSON_TREE_MAX_DEPTH) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(Open{JsonNode{kind}, {}, {}});
    return true;
  }

  bool close() {
    JsonNode node = std::move(stack_.back().node);
    stack_.pop_back();
    return add(std::move(node));
  }

  std::vector<Open> stack_;
  JsonNode root_;
  bool too_deep_ = false;
  std::size_t error_position_ = 0;
  std::optional<std::string> repeated_key_;
};

void indent(std::string& out, std::size_t depth) {
  out.append(2 * depth, ' ');
}

void write_string(std::string& out, const std::string& text) {
  // The parser accepted only valid UTF-8, so the strict escaper cannot fail here.
  out += nlohmann::json(text).dump(-1, ' ', /*ensure_ascii=*/false);
}

void write_node(std::string& out, const JsonNode& node, std::size_t depth) {
  switch (node.kind) {
    case JsonNode::Kind::Null:
      out += "null";
      return;
    case JsonNode::Kind::Boolean:
      out += node.boolean ? "true" : "false";
      return;
    case JsonNode::Kind::Number:
      out += node.text;
      return;
    case JsonNode::Kind::String:
      write_string(out, node.text);
      return;
    case JsonNode::Kind::Array:
      if (node.items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        indent(out, depth + 1);
        write_node(out, node.items[i], depth + 1);
        out += i + 1 < node.items.size() ? ",\n" : "\n";
      }
      indent(out, depth);
      out += "]";
      return;
    case JsonNode::Kind::Object: {
      if (node.members.empty()) {
        out += "{}";
        return;
      }
      std::vector<const std::pair<std::string, JsonNode>*> sorted;
      sorted.reserve(node.members.size());
      for (const auto& m : node.members) sorted.push_back(&m);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      out += "{\n";
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        indent(out, depth + 1);
        write_string(out, sorted[i]->first);
        out += ": ";
        write_node(out, sorted[i]->second, depth + 1);
        out += i + 1 < sorted.size() ? ",\n" : "\n";
      }
      indent(out, depth);
      out += "}";
      return;
    }
  }
}

// `position` counts the bytes read up to and including the offending one.
std::string line_and_column(std::string_view text, std::size_t position) {
  std::string_view before = text.substr(0, position > 0 ? position - 1 : 0);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::size_t last_break = before.rfind('\n');
  std::size_t column =
      before.size() - (last_break == std::string_view::npos ? 0 : last_break + 1) + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

Result<JsonTree> parse_json_tree(std::string_view text) {
  TreeBuilder builder;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
    if (builder.too_deep()) return fail("is nested too deeply");
    return fail("is not valid JSON (" + line_and_column(text, builder.error_position()) + ")");
  }
  return JsonTree{std::move(builder.root()), std::move(builder.repeated_key())};
}

std::string write_json_tree(const JsonNode& node) {
  std::string out;
  write_node(out, node, 0);
  return out;
}

}  // namespace tallowmere
