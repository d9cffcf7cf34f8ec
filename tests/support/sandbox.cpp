#include "support/sandbox.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tallowmere::test {

void Sandbox::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "tallowmere-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  fs::create_directories(roaming());
  fs::create_directories(local());
  fs::create_directories(root_ / "tmp");
  ::setenv("XDG_CONFIG_HOME", roaming().c_str(), 1);
  ::setenv("XDG_DATA_HOME", local().c_str(), 1);
  ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
}

void Sandbox::TearDown() {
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
