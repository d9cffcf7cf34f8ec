#include "shell/bridge.h"

#include <cmath>

namespace tallowmere::shell {

namespace {

// Runs at document start, before the page's module. The answers and events come back through
// __TALLOWMERE_DELIVER__, which is read-only so the page cannot swap it out from under us.
constexpr std::string_view BRIDGE_SCRIPT = R"js((() => {
  'use strict';
  const channel = window.tallowmereHost;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function send(message) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify({ id, ...message }));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  function deliver(message) {
    if (message === null || typeof message !== 'object') return;
    if ('id' in message) {
      const waiter = pending.get(message.id);
      if (!waiter) return;
      pending.delete(message.id);
      if ('error' in message) waiter.reject(message.error);
      else waiter.resolve(message.ok);
      return;
    }
    for (const handler of [...(listeners.get(message.event) ?? [])]) {
      try {
        handler({ payload: message.payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, '__TALLOWMERE_DELIVER__', { value: deliver });

  window.__TALLOWMERE__ = {
    invoke(command, args = {}) {
      return send({ cmd: String(command), args });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return Promise.resolve(() => listeners.get(name).delete(handler));
    },
    setWindowSize(width, height) {
      return send({ resize: [width, height] });
    },
  };
})();
)js";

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
  return std::string(BRIDGE_SCRIPT);
}

Result<PageRequest> parse_page_message(std::string_view text) {
  auto message = parse_json_strict(text);
  if (!message || !message->is_object()) return fail("not a JSON object");
  auto id = message->find("id");
  if (id == message->end() || !id->is_number_integer()) return fail("missing message id");
  auto bad = [&](std::string why) { return PageRequest{*id, BadRequest{std::move(why)}}; };

  if (auto resize = message->find("resize"); resize != message->end()) {
    if (!resize->is_array() || resize->size() != 2)
      return bad("the window size must be two numbers");
    auto width = window_side((*resize)[0]);
    if (!width) return bad(width.error());
    auto height = window_side((*resize)[1]);
    if (!height) return bad(height.error());
    return PageRequest{*id, ResizeRequest{*width, *height}};
  }

  auto cmd = message->find("cmd");
  if (cmd == message->end() || !cmd->is_string()) return bad("missing command name");
  Json args = Json::object();
  if (auto a = message->find("args"); a != message->end() && !a->is_null()) {
    if (!a->is_object()) return bad("the command arguments must be a JSON object");
    args = *a;
  }
  return PageRequest{*id, CommandRequest{cmd->get<std::string>(), std::move(args)}};
}

Json answer_ok(const Json& id, Json value) {
  Json out = Json::object();
  out["id"] = id;
  out["ok"] = std::move(value);
  return out;
}

Json answer_error(const Json& id, const std::string& text) {
  Json out = Json::object();
  out["id"] = id;
  out["error"] = text;
  return out;
}

Json event_message(const std::string& name, const Json& payload) {
  Json out = Json::object();
  out["event"] = name;
  out["payload"] = payload;
  return out;
}

std::string delivery_script(const Json& message) {
  return "window.__TALLOWMERE_DELIVER__(" +
         message.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace) + ");";
}

}  // namespace tallowmere::shell
