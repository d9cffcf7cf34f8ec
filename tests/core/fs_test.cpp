/*
 * Runs the capped file read and the atomic file replacement against real files, pipes, links and
 * folders under the sandbox root. The read tests check which paths are refused and where the size
 * cap lies. The write tests compare content, permissions and directory listings before and after,
 * so a leftover temporary file shows up as an extra name.
 */
#include "core/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "support/sandbox.h"

namespace tallowmere {
namespace {

class FsTest : public test::Sandbox {
 protected:
  std::set<std::string> entries(const fs::path& dir) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
};

TEST_F(FsTest, ReadRefusesWhatIsNoRegularFileWithoutBlocking) {
  // Opening a FIFO for reading normally blocks until a writer appears, and nothing here ever
  // writes. A read that opened it the plain way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  fs::create_directory(root() / "folder");
  fs::create_symlink("/dev/zero", root() / "device-link");
  fs::create_symlink(root() / "fifo", root() / "fifo-link");
  struct Case {
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"fifo", "not a regular file"},
      {"fifo-link", "not a regular file"},
      {"device-link", "not a regular file"},
      {"folder", "Is a directory (os error 21)"},
      {"missing", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto read = read_file(root() / c.name, MiB);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

TEST_F(FsTest, ReadIsCappedInSize) {
  fs::path file = root() / "doc.json";
  spit(file, std::string(2 * MiB, 'x'));
  // The cap is inclusive: 2 MiB under a 2 MiB cap is read whole.
  EXPECT_EQ(read_file(file, 2 * MiB).value().size(), 2 * MiB);
  auto over = read_file(file, MiB);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "larger than 1 MiB");
  fs::create_symlink(file, root() / "link");
  EXPECT_EQ(read_file(root() / "link", 2 * MiB).value().size(), 2 * MiB)
      << "a link to a file is read";
}

TEST_F(FsTest, ReplacingWriteKeepsOrSetsPermissionsAndLeavesNoTemporaryFile) {
  // The listing is taken first, so whatever the sandbox already holds counts as expected.
  auto expected = entries(root());
  expected.insert({"kept.json", "secret.json"});
  fs::path kept = root() / "kept.json";
  spit(kept, "old");
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(write_file_atomic(kept, "new"));
  EXPECT_EQ(slurp(kept), "new");
  EXPECT_EQ(fs::status(kept).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  fs::path secret = root() / "secret.json";
  spit(secret, "old");
  fs::permissions(secret, fs::perms::all);
  ASSERT_TRUE(write_file_atomic(secret, "new", FileAccess::OwnerOnly));
  EXPECT_EQ(fs::status(secret).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries(root()), expected);
}

TEST_F(FsTest, ReplacingWriteThroughALinkReplacesItsDestination) {
  fs::create_directories(root() / "elsewhere");
  fs::path destination = root() / "elsewhere" / "real.json";
  spit(destination, "old");
  // A relative target resolves from the folder holding the link, here the root, so the write must
  // follow second, then first, then real.json.
  fs::create_symlink("elsewhere/real.json", root() / "first");
  fs::create_symlink(root() / "first", root() / "second");
  ASSERT_TRUE(write_file_atomic(root() / "second", "new"));
  EXPECT_TRUE(fs::is_symlink(root() / "second"));
  EXPECT_TRUE(fs::is_symlink(root() / "first"));
  EXPECT_EQ(slurp(destination), "new");
  EXPECT_EQ(entries(root() / "elsewhere"), (std::set<std::string>{"real.json"}));
}

TEST_F(FsTest, FailedReplacementRemovesItsTemporaryFile) {
  auto expected = entries(root());
  expected.insert("target.json");
  // The child folder keeps the target non-empty, so no rename could replace it.
  fs::create_directories(root() / "target.json" / "inside");
  auto written = write_file_atomic(root() / "target.json", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  EXPECT_EQ(entries(root()), expected);
}

}  // namespace
}  // namespace tallowmere
