// The page bridge without the GUI: the script injected before the page's own, the messages the
// page posts, and the scripts that carry answers and events back. Kept free of wxWidgets so the
// message handling is tested on its own.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app/app.h"
#include "core/app/request.h"
#include "protocol/json.h"
#include "protocol/result.h"

namespace tallowmere::shell {

// The name under which the page posts its messages to the program.
inline constexpr const char* MESSAGE_HANDLER = "tallowmereHost";

// The script of bridge.js: defines window.__TALLOWMERE__ = { invoke, listen, setWindowSize } as a
// plain assignment.
std::string bridge_script();

struct ResizeRequest {
  int width = 0;
  int height = 0;
};

// A message that carries an id but asks for nothing sensible; answered with this error.
struct BadRequest {
  std::string why;
};

struct PageRequest {
  Json id;  // echoed in the answer
  std::variant<Command, ResizeRequest, BadRequest> what;
};

// Reads one message of the page: a request of core/app/request.h or {"id", "resize": [w, h]}. Fails
// only when there is no id to answer to: the page numbers its calls, so an id that is not an
// integer is none.
Result<PageRequest> parse_page_message(std::string_view text);

// The state the page is served with: {"config": ..., "status": ...}, each the answer the page's
// own get_config and get_status would get now. A command that fails leaves its key out.
Json page_state(const AppHandle& app, const fs::path& config_file);

// Events on their way from the workers to the page, at most one delivery pending: a status that
// arrives while the previous one still waits for the main thread replaces it, so a flood of
// changes costs the page one delivery of the newest state, and memory stays flat.
class PendingEvent {
 public:
  // Keeps `message` as the one to deliver. True when no delivery was pending, so the caller must
  // schedule one; false when the delivery already scheduled will carry it.
  bool put(Json message);
  // The message to deliver now (taken by the scheduled delivery), or none.
  std::optional<Json> take();

 private:
  std::mutex mutex_;
  std::optional<Json> message_;
};

// A script that hands `message` to the bridge. The JSON is ASCII-only, so neither U+2028/2029 nor
// invalid UTF-8 in a payload can break out of the literal.
std::string delivery_script(const Json& message);

}  // namespace tallowmere::shell
