// The text a player sends us when something goes wrong: what runs where, with which settings
// (the sync code masked), in which state, and the end of the log.
#pragma once

#include <string>

#include "core/app/app.h"

namespace tallowmere {

inline constexpr std::size_t DIAGNOSTICS_LOG_LINES = 200;

std::string diagnostics_text(const AppHandle& app, const fs::path& config_file);

}  // namespace tallowmere
