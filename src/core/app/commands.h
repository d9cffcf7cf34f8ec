// The commands the page calls. They run on the main thread, one at a time; none waits on the
// network (session actions go to background tasks).
#pragma once

#include <string>

#include "core/app/app.h"
#include "protocol/json.h"
#include "protocol/result.h"

namespace tallowmere {

// Runs the named command with the page's argument object. The result is the command's JSON value,
// or its error text: the command's own, or one naming a bad argument or an unknown command.
Result<Json> run_command(const AppHandle& app, const fs::path& config_file, const std::string& name,
                         const Json& args);

}  // namespace tallowmere
