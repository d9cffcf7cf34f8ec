/*
 * Works out which program the system should start at login and passes it to the platform layer,
 * keeping no state of its own.
 */
#include "core/app/login_start.h"

#include "platform/platform.h"

namespace tallowmere {

fs::path window_program() {
#ifdef _WIN32
  const char* name = "tallowmere.exe";
#else
  const char* name = "tallowmere";
#endif
  auto self = platform::executable_path();
  // Without the running program's path the result is the bare name, a relative path with no
  // folder.
  if (!self) return fs::path(name);
  return self->parent_path() / name;
}

bool starts_at_login() {
  return platform::start_at_login_registered();
}

Result<void> set_start_at_login(bool on) {
  std::string error;
  const bool done = on ? platform::register_start_at_login(window_program(), HIDDEN_ARGUMENT, error)
                       : platform::unregister_start_at_login(error);
  if (!done) return fail("couldn't change start at login: " + error);
  return {};
}

}  // namespace tallowmere
