// A temporary folder per test, with the per-user folders (XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_STATE_HOME, TMPDIR, HOME) pointed inside it, so no test touches the real home folder. The
// environment is restored after.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tallowmere::test {

namespace fs = std::filesystem;

// True when this Windows program runs under Wine, whose system calls differ from Windows' in a few
// places the tests name; false on Linux.
bool under_wine();

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  fs::path root() const { return root_; }
  fs::path roaming() const { return root_ / "config"; }
  fs::path local() const { return root_ / "data"; }
  fs::path home() const { return root_ / "home"; }
  // Where the program's log goes: $XDG_STATE_HOME on Linux, the local application data on Windows.
#ifdef _WIN32
  fs::path state_home() const {
    return local();
  }
#else
  fs::path state_home() const {
    return root_ / "state";
  }
#endif
  fs::path log_dir() const {
    return state_home() / "tallowmere" / "logs";
  }
  // The default Script Extender data folder below the local application data (not created).
  fs::path default_se_dir() const;

  static std::string slurp(const fs::path& path);
  static void spit(const fs::path& path, const std::string& bytes);

 private:
  fs::path root_;
};

}  // namespace tallowmere::test
