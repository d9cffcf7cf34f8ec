// Telling the web app that a session started, paused, resumed or ended. Each action is a task of
// its own; the user hears of it only when it fails, through lastError.
#pragma once

#include <stop_token>
#include <string>

#include "core/app/app.h"

namespace tallowmere {

// Posts the action with a client of its own and reports a final failure in lastError.
void run_session_action(const AppHandle& app, const std::string& action, std::stop_token stop);

// Starts run_session_action as a background task and returns at once. Until its first request
// has ended, the action counts as pending in `app.actions`.
void spawn_session_action(const AppHandle& app, const std::string& action);

}  // namespace tallowmere
