// Starting the window program when the user logs in: the `startAtLogin` setting applied to the
// system, by the window and the headless agent alike.
#pragma once

#include "protocol/fs.h"
#include "protocol/result.h"

namespace tallowmere {

inline constexpr const char* HIDDEN_ARGUMENT = "--hidden";

// The window program: this program itself, or the one beside it (the headless agent's sibling).
fs::path window_program();

// Whether the system will start the window program at login, whatever config.json says.
bool starts_at_login();

// Registers the window program with "--hidden", or removes it. Errors carry the system's text.
Result<void> set_start_at_login(bool on);

}  // namespace tallowmere
