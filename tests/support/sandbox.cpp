#include "support/sandbox.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace tallowmere::test {

namespace {

const char* const kRedirected[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR", "HOME"};

// The environment as the test binary found it, taken before any test changes it.
const std::map<std::string, std::string>& original_env() {
  static const auto env = [] {
    std::map<std::string, std::string> saved;
    for (const char* name : kRedirected) {
      if (const char* v = std::getenv(name)) saved[name] = v;
    }
    return saved;
  }();
  return env;
}

}  // namespace

void Sandbox::SetUp() {
  auto tmp = original_env().count("TMPDIR") ? original_env().at("TMPDIR") : "/tmp";
  std::string pattern = (fs::path(tmp) / "tallowmere-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  fs::create_directories(roaming());
  fs::create_directories(local());
  fs::create_directories(root_ / "tmp");
  fs::create_directories(home());
  ::setenv("XDG_CONFIG_HOME", roaming().c_str(), 1);
  ::setenv("XDG_DATA_HOME", local().c_str(), 1);
  ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  ::setenv("HOME", home().c_str(), 1);
}

void Sandbox::TearDown() {
  for (const char* name : kRedirected) {
    auto it = original_env().find(name);
    if (it != original_env().end()) {
      ::setenv(name, it->second.c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::error_code ec;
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
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Sandbox::spit(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace tallowmere::test
