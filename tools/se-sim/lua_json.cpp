/*
 * Turns Lua values into JSON text and parsed JSON into Lua values. stringify() wraps a Writer that
 * walks the value recursively and appends to the caller's string: value() picks the branch by
 * type, and tables come back to value() for their elements, one depth further. Whether a table
 * becomes an array or an object rests on has_hash_part(), which reads Lua's own memory layout, so
 * the output is right only where table_layout_understood() holds. A failure sets the error text
 * and returns false through each level, and stringify() then restores the Lua stack.
 */
#include "lua_json.h"

#include <lua.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "proxies.h"

namespace se_sim {

namespace {

// Lua 5.3's table header (lobject.h), as far as the hash part. The game's writer takes a table
// for an array when it has no hash node, something the public API does not tell; a table without
// hash nodes points `lastfree` nowhere.
struct LuaTable53 {
  // Only sizearray and lastfree are read; the other fields hold the offsets, so order and types
  // must match the linked Lua exactly.
  void* next;
  unsigned char tt;
  unsigned char marked;
  unsigned char flags;
  unsigned char lsizenode;
  unsigned int sizearray;
  void* array;
  void* node;
  void* lastfree;
};

}  // namespace

// The value at idx must be a table, as its memory is read with the table layout without a test of
// the type.
bool has_hash_part(lua_State* L, int idx) {
  const auto* t = static_cast<const LuaTable53*>(lua_topointer(L, idx));
  return t->lastfree != nullptr;
}

bool table_layout_understood(lua_State* L) {
  // Three tables with known layouts: one never filled, one whose only key was set to nil (it still
  // has a hash node), and one with three array elements.
  static const char* const probe =
      "local e, k, a = {}, {}, {1, 2, 3}\n"
      "k.x = nil\n"
      "return e, k, a";
  if (luaL_dostring(L, probe) != LUA_OK) {
    lua_pop(L, 1);
    return false;
  }
  bool ok = !has_hash_part(L, -3) && has_hash_part(L, -2) && !has_hash_part(L, -1) &&
            static_cast<const LuaTable53*>(lua_topointer(L, -1))->sizearray == 3;
  lua_pop(L, 3);
  return ok;
}

namespace {

class Writer {
 public:
  Writer(lua_State* L, const StringifyOptions& options, std::string& out, std::string& error)
      : key_lists_(static_cast<std::size_t>(std::max(options.max_depth, 0)) + 2),
        L_(L),
        options_(options),
        out_(out),
        error_(error) {}

  bool value(int idx, int depth) {
    // Made absolute because the walks push onto the stack, which would shift what a negative index
    // means.
    idx = lua_absindex(L_, idx);
    // The outermost value has depth 0, so with a limit of 64 a value at depth 64 is written and
    // one at 65 fails. This also ends the walk of a table that contains itself.
    if (depth > options_.max_depth) return fail("nesting deeper than the depth limit");
    switch (lua_type(L_, idx)) {
      case LUA_TNIL:
        out_ += "null";
        return true;
      case LUA_TBOOLEAN:
        out_ += lua_toboolean(L_, idx) ? "true" : "false";
        return true;
      case LUA_TNUMBER:
        return number(idx, out_);
      case LUA_TSTRING: {
        std::size_t len = 0;
        const char* s = lua_tolstring(L_, idx, &len);
        string(s, len);
        return true;
      }
      case LUA_TTABLE:
        return table(idx, depth);
      case LUA_TUSERDATA:
        return userdata(idx, depth);
      default:
        return fail(std::string("cannot stringify a value of type ") + luaL_typename(L_, idx));
    }
  }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool number(int idx, std::string& to) {
    char buf[64];
    if (lua_isinteger(L_, idx)) {
      auto r = std::to_chars(buf, buf + sizeof buf, lua_tointeger(L_, idx));
      to.append(buf, r.ptr);
      return true;
    }
    double d = lua_tonumber(L_, idx);
    if (!std::isfinite(d)) {
      // The game's writer prints these as the C library does, which no JSON reader accepts.
      int n = std::snprintf(buf, sizeof buf, "%g", d);
      to.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    // Whole floats are written like integers: 3.0 gives "3". From 1e15 up the shortest form that
    // reads back exactly is used, as for 2.5.
    if (d == std::floor(d) && std::fabs(d) < 1e15) {
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d));
      to.append(buf, r.ptr);
      return true;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    to.append(buf, r.ptr);
    return true;
  }

  void string(const char* s, std::size_t len) {
    // Characters that need an escape: controls, the quote and the backslash.
    static const auto escaped = [] {
      std::array<bool, 256> table{};
      for (int c = 0; c < 0x20; ++c) table[c] = true;
      table['"'] = table['\\'] = true;
      return table;
    }();
    out_ += '"';
    std::size_t run = 0;  // start of the characters that need no escape
    for (std::size_t i = 0; i < len; ++i) {
      // Unsigned, as a byte from 0x80 up could be negative as a char and index outside the table;
      // such bytes pass unescaped, so UTF-8 text stays as it is.
      auto c = static_cast<unsigned char>(s[i]);
      if (!escaped[c]) continue;
      // Copies the plain stretch before this character in one go: for a"b it appends a, then the
      // escape, and the append after the loop adds b.
      out_.append(s + run, i - run);
      run = i + 1;
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default: {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out_ += buf;
        }
      }
    }
    out_.append(s + run, len - run);
    out_ += '"';
  }

  void newline(int depth) {
    if (!options_.beautify) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 4, ' ');
  }

  bool userdata(int idx, int depth) {
    if (const std::string* label = enum_label(L_, idx)) {
      string(label->data(), label->size());
      return true;
    }
    if (const json* labels = bitfield_labels(L_, idx)) {
      if (labels->empty()) {
        out_ += "[]";
        return true;
      }
      out_ += '[';
      bool first = true;
      for (const auto& label : *labels) {
        if (!first) out_ += ',';
        first = false;
        newline(depth + 1);
        const auto& s = label.get_ref<const std::string&>();
        string(s.data(), s.size());
      }
      newline(depth);
      out_ += ']';
      return true;
    }
    const std::string* cls = object_class(L_, idx);
    return fail("cannot stringify userdata" + (cls ? " of type " + *cls : std::string()));
  }

  bool key_text(int idx, std::string& text) {
    switch (lua_type(L_, idx)) {
      case LUA_TSTRING: {
        std::size_t len = 0;
        const char* s = lua_tolstring(L_, idx, &len);
        text.assign(s, len);
        return true;
      }
      case LUA_TNUMBER:
        return number(idx, text);
      case LUA_TUSERDATA:
        if (const std::string* label = enum_label(L_, idx)) {
          text = *label;
          return true;
        }
        [[fallthrough]];
      default:
        return fail(std::string("cannot stringify a table key of type ") + luaL_typename(L_, idx));
    }
  }

  bool table(int idx, int depth) {
    if (!has_hash_part(L_, idx)) {
      // The raw length is a border, so a nil inside it is written as null and nils after it are
      // left out.
      auto max_index = static_cast<lua_Integer>(lua_rawlen(L_, idx));
      if (max_index == 0) {
        out_ += "[]";
        return true;
      }
      out_ += '[';
      for (lua_Integer i = 1; i <= max_index; ++i) {
        if (i > 1) out_ += ',';
        newline(depth + 1);
        lua_rawgeti(L_, idx, i);
        bool ok = value(-1, depth + 1);
        lua_pop(L_, 1);
        if (!ok) return false;
      }
      newline(depth);
      out_ += ']';
      return true;
    }
    // The count lets object() reserve the stack in one step. It can be zero although there is a
    // hash part, as after k.x = nil, and that gives "{}" rather than "[]".
    std::size_t count = 0;
    lua_pushnil(L_);
    while (lua_next(L_, idx) != 0) {
      ++count;
      lua_pop(L_, 1);
    }
    if (count == 0) {
      out_ += "{}";
      return true;
    }
    return object(idx, depth, count);
  }

  // Plain data, so that sorting moves it cheaply.
  struct Key {
    const char* chars = nullptr;  // a string key: its text in the table, alive with the table
    std::uint32_t length = 0;
    std::uint8_t own_length = 0;  // a number key: its text in `own`
    char own[31] = {};
    int slot = 0;  // stack index of the value
    std::string_view text() const {
      return chars ? std::string_view(chars, length) : std::string_view(own, own_length);
    }
  };

  // Objects go out with their keys in byte order, so equal tables give equal text. One walk
  // leaves every value on the stack; the keys are sorted beside them.
  bool object(int idx, int depth, std::size_t count) {
    // Each value stays on the stack until the object is written; the 8 extra slots are for the
    // walk's key, its copy and temporaries.
    if (!lua_checkstack(L_, static_cast<int>(count) + 8)) return fail("table too large");
    int top = lua_gettop(L_);
    // One key list per depth, reused from object to object; sized up front, so that a nested
    // object never moves the list of the one around it.
    std::vector<Key>& keys = key_lists_.at(static_cast<std::size_t>(depth));
    keys.clear();
    lua_pushnil(L_);
    while (lua_next(L_, idx) != 0) {
      Key key;
      switch (lua_type(L_, -2)) {
        case LUA_TSTRING: {
          std::size_t len = 0;
          key.chars = lua_tolstring(L_, -2, &len);
          key.length = static_cast<std::uint32_t>(len);
          break;
        }
        case LUA_TNUMBER: {
          std::string digits;
          // Formatted by number() because lua_tolstring would turn the key into a string in place
          // and confuse lua_next.
          if (!number(-2, digits) || digits.size() > sizeof key.own) {
            lua_settop(L_, top);
            return fail("cannot stringify a table key that is not a finite number");
          }
          digits.copy(key.own, digits.size());
          key.own_length = static_cast<std::uint8_t>(digits.size());
          break;
        }
        default:
          lua_settop(L_, top);
          // Nothing has been written yet, so the object can start over with the slower method.
          return object_with_any_keys(idx, depth, count);
      }
      key.slot = lua_gettop(L_);
      keys.push_back(key);
      // lua_next needs the key on top. With top at 5, the first key is at 6 and its value at 7
      // (slot 7); after the swap the value is at 6, which is why slot - 1 is read later.
      lua_pushvalue(L_, -2);  // the key again on top, the value stays below it
      lua_remove(L_, -3);
    }
    // Number keys sort as text too, so 10 comes before 2.
    std::sort(keys.begin(), keys.end(),
              [](const Key& a, const Key& b) { return a.text() < b.text(); });
    out_ += '{';
    bool first = true;
    for (const auto& key : keys) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      auto text = key.text();
      string(text.data(), text.size());
      out_ += options_.beautify ? ": " : ":";
      if (!value(key.slot - 1, depth + 1)) {
        lua_settop(L_, top);
        return false;
      }
    }
    lua_settop(L_, top);
    newline(depth);
    out_ += '}';
    return true;
  }

  // Keys that are engine values (enumeration labels) can only be looked up again by themselves.
  bool object_with_any_keys(int idx, int depth, std::size_t count) {
    std::vector<std::pair<std::string, lua_Integer>> keys;
    keys.reserve(count);
    // Holds the original keys at 1, 2, 3 and on, as lua_rawget must be given the key itself and
    // not its label.
    lua_createtable(L_, static_cast<int>(count), 0);
    int key_table = lua_gettop(L_);
    lua_pushnil(L_);
    while (lua_next(L_, idx) != 0) {
      lua_pop(L_, 1);
      std::string text;
      if (!key_text(-1, text)) {
        lua_pop(L_, 2);
        return false;
      }
      // lua_rawseti consumes this copy; the key below it stays for lua_next.
      lua_pushvalue(L_, -1);
      lua_rawseti(L_, key_table, static_cast<lua_Integer>(keys.size() + 1));
      keys.emplace_back(std::move(text), static_cast<lua_Integer>(keys.size() + 1));
    }
    std::sort(keys.begin(), keys.end());
    out_ += '{';
    bool first = true;
    for (const auto& [text, slot] : keys) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      string(text.data(), text.size());
      out_ += options_.beautify ? ": " : ":";
      // The next call replaces the key by its value, so one pop per turn is enough.
      lua_rawgeti(L_, key_table, slot);
      lua_rawget(L_, idx);
      bool ok = value(-1, depth + 1);
      lua_pop(L_, 1);
      if (!ok) {
        lua_pop(L_, 1);
        return false;
      }
    }
    lua_pop(L_, 1);
    newline(depth);
    out_ += '}';
    return true;
  }

  // Indexed by depth, which runs from 0 to max_depth; with the default of 64 there are 66 lists.
  // They keep their capacity between objects of the same depth.
  std::vector<std::vector<Key>> key_lists_;
  lua_State* L_;
  const StringifyOptions& options_;
  std::string& out_;
  std::string& error_;
};

}  // namespace

bool stringify(lua_State* L, int idx, const StringifyOptions& options, std::string& out,
               std::string& error) {
  int top = lua_gettop(L);
  out.reserve(64 * 1024);
  Writer writer(L, options, out, error);
  bool ok = writer.value(idx, 0);
  // Values left by a failed branch are dropped here. The text written before a failure stays in
  // out.
  lua_settop(L, top);
  return ok;
}

void push_json(lua_State* L, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      // The size gives a non-empty object a hash part even when its members are all null, so it is
      // written back as an object; an empty one becomes "[]".
      lua_createtable(L, 0, static_cast<int>(value.size()));
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it->is_null()) continue;
        lua_pushlstring(L, it.key().data(), it.key().size());
        push_json(L, *it);
        lua_rawset(L, -3);
      }
      return;
    }
    case nlohmann::json::value_t::array: {
      lua_createtable(L, static_cast<int>(value.size()), 0);
      lua_Integer i = 0;
      for (const auto& v : value) {
        ++i;
        // The index has already moved on, so later elements keep their places: [1,null,3] sets 1
        // and 3 only.
        if (v.is_null()) continue;
        push_json(L, v);
        lua_rawseti(L, -2, i);
      }
      return;
    }
    case nlohmann::json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      lua_pushlstring(L, s.data(), s.size());
      return;
    }
    case nlohmann::json::value_t::boolean:
      lua_pushboolean(L, value.get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      lua_pushinteger(L, value.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      lua_pushinteger(L, static_cast<lua_Integer>(value.get<std::uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      lua_pushnumber(L, value.get<double>());
      return;
    default:
      // Null ends here too, so exactly one value is pushed in every case.
      lua_pushnil(L);
      return;
  }
}

}  // namespace se_sim
