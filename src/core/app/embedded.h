// Files compiled into the program.
#pragma once

#include <span>
#include <string_view>

namespace tallowmere {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/…"
  std::string_view data;
};

namespace embedded {
// The capture mod's Lua source, CR LF line ends and a final CR LF.
extern const std::string_view capture_mod_source;
}  // namespace embedded

}  // namespace tallowmere
