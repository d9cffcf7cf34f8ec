#include "shell/bridge.h"

#include <cmath>
#include <utility>

#include "core/app/commands.h"

namespace tallowmere::embedded {
extern const std::string_view bridge_script_source;
}  // namespace tallowmere::embedded

namespace tallowmere::shell {

namespace {

// X11 cannot make a window larger than this, and it keeps the value well inside an int.
constexpr double MAX_WINDOW_SIDE = 32767;

Result<int> window_side(const Json& value) {
  if (!value.is_number()) return fail("the window size must be two numbers");
  double side = std::ceil(value.get<double>());
  if (!std::isfinite(side) || side < 1 || side > MAX_WINDOW_SIDE) {
    return fail("the window size is out of range");
  }
  return static_cast<int>(side);
}

}  // namespace

std::string bridge_script() {
  return std::string(embedded::bridge_script_source);
}

Result<PageRequest> parse_page_message(std::string_view text) {
  auto request = parse_request(text);
  if (!request) return fail(request.error());
  if (!request->id || !request->id->is_number_integer()) return fail("missing message id");
  const Json& id = *request->id;
  auto bad = [&](std::string why) { return PageRequest{id, BadRequest{std::move(why)}}; };

  if (auto resize = request->message.find("resize"); resize != request->message.end()) {
    if (!resize->is_array() || resize->size() != 2)
      return bad("the window size must be two numbers");
    auto width = window_side((*resize)[0]);
    if (!width) return bad(width.error());
    auto height = window_side((*resize)[1]);
    if (!height) return bad(height.error());
    return PageRequest{id, ResizeRequest{*width, *height}};
  }

  if (!request->command) return bad(request->command.error());
  return PageRequest{id, std::move(*request->command)};
}

Json page_state(const AppHandle& app, const fs::path& config_file) {
  Json state = Json::object();
  for (auto [key, command] : {std::pair{"config", "get_config"}, {"status", "get_status"}}) {
    if (auto result = run_command(app, config_file, command, Json::object())) state[key] = *result;
  }
  return state;
}

std::string delivery_script(const Json& message) {
  return "window.__TALLOWMERE_DELIVER__(" +
         message.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace) + ");";
}

bool PendingEvent::put(Json message) {
  std::lock_guard lock(mutex_);
  bool was_empty = !message_.has_value();
  message_ = std::move(message);
  return was_empty;
}

std::optional<Json> PendingEvent::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(message_, std::nullopt);
}

}  // namespace tallowmere::shell
