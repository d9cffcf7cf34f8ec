/*
 * Gives each test a new folder and points the per-user environment variables into it. SetUp takes
 * a snapshot of those variables through original_env() before it changes them, and TearDown puts
 * them back from that snapshot and deletes the folder. The variables belong to the whole process,
 * so tests that run at the same time in one process would share them.
 */
#include "support/sandbox.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace tallowmere::test {

namespace {

#ifdef _WIN32
// The test Wine prefix's "User Shell Folders" name the roaming and local application data as
// %TALLOWMERE_TEST_ROAMING% and %TALLOWMERE_TEST_LOCAL% (see cmake/wine-run), so the
// known folders follow these variables; GetTempPath reads TMP.
const char* const REDIRECTED[] = {"TALLOWMERE_TEST_ROAMING", "TALLOWMERE_TEST_LOCAL", "TMP",
                                  "TEMP"};
const char* const TEMP_VARIABLE = "TEMP";

void set_env(const char* name, const std::string& value) {
  ::_putenv_s(name, value.c_str());
}
// _putenv_s removes a variable when given an empty value.
void unset_env(const char* name) {
  ::_putenv_s(name, "");
}
#else
// Both the snapshot and the restore walk this list, so a variable that SetUp sets must be named
// here or its value leaks into later tests.
const char* const REDIRECTED[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "TMPDIR",
                                  "HOME"};
const char* const TEMP_VARIABLE = "TMPDIR";

void set_env(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}
void unset_env(const char* name) {
  ::unsetenv(name);
}
#endif

// The environment as the test binary found it, taken before any test changes it.
const std::map<std::string, std::string>& original_env() {
  // Filled once, on the first call. A variable that was not set gets no entry, which tells
  // TearDown to unset it rather than leave it empty.
  static const auto env = [] {
    std::map<std::string, std::string> saved;
    for (const char* name : REDIRECTED) {
      if (const char* v = std::getenv(name)) saved[name] = v;
    }
    return saved;
  }();
  return env;
}

}  // namespace

void Sandbox::SetUp() {
  // The snapshot's value is preferred over the current one, so a new sandbox does not land inside
  // an earlier one.
  const fs::path tmp = original_env().count(TEMP_VARIABLE)
                           ? fs::path(original_env().at(TEMP_VARIABLE))
                           : fs::temp_directory_path();
  std::random_device random;
  std::error_code ec;
  for (int attempt = 0; attempt < 100 && root_.empty(); ++attempt) {
    const fs::path candidate = tmp / ("tallowmere-test-" + std::to_string(random()));
    // create_directory returns true only for a folder it has just made, so a name already taken
    // leads to another random number instead of a shared folder.
    if (fs::create_directory(candidate, ec)) root_ = candidate;
  }
  // A failure returns from here, before any variable has changed.
  ASSERT_FALSE(root_.empty()) << "no temporary folder in " << tmp.string();
  fs::create_directories(roaming());
  fs::create_directories(local());
  fs::create_directories(root_ / "tmp");
  fs::create_directories(home());
#ifdef _WIN32
  set_env("TALLOWMERE_TEST_ROAMING", roaming().string());
  set_env("TALLOWMERE_TEST_LOCAL", local().string());
  set_env("TMP", (root_ / "tmp").string());
  set_env("TEMP", (root_ / "tmp").string());
#else
  set_env("XDG_CONFIG_HOME", roaming().string());
  set_env("XDG_DATA_HOME", local().string());
  set_env("XDG_STATE_HOME", state_home().string());
  set_env("TMPDIR", (root_ / "tmp").string());
  set_env("HOME", home().string());
#endif
}

void Sandbox::TearDown() {
  for (const char* name : REDIRECTED) {
    auto it = original_env().find(name);
    if (it != original_env().end()) {
      set_env(name, it->second);
    } else {
      unset_env(name);
    }
  }
  std::error_code ec;
  // A test may have taken permissions away, and a folder must be readable and writable to be
  // emptied. The loop reaches each folder before it descends, so access is restored in time.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto& entry : fs::recursive_directory_iterator(root_, ec)) {
    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

fs::path Sandbox::default_se_dir() const {
  return local() / "Larian Studios" / "Baldur's Gate 3" / "Script Extender";
}

std::string Sandbox::slurp(const fs::path& path) {
  // Binary mode keeps line endings as they are on Windows. A file that cannot be opened gives an
  // empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Sandbox::spit(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // Replaces existing content. The temporary stream closes at the end of the statement, so the
  // bytes are written out before spit returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

bool under_wine() {
#ifdef _WIN32
  // Wine's ntdll exports this function and the one in Windows does not.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace tallowmere::test
