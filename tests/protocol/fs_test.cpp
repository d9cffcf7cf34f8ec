/*
 * Reads real files whole under a size cap and replaces files through a temporary one, inside a
 * sandbox folder. read_file and read_file_into are given paths, while read_to_end gets a lambda in
 * place of the file, so that the size at open can disagree with the bytes delivered. Writes are
 * judged by what they leave on disk: bytes, permissions, links, and a folder listing compared with
 * one taken beforehand. Failures are compared by their exact message, so a changed wording breaks
 * these tests.
 */
#include "protocol/fs.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <set>

#include "core/sync/live_streamer.h"
#include "core/sync/sync_worker.h"
#include "support/sandbox.h"

namespace tallowmere {
namespace {

class FsTest : public test::Sandbox {
 protected:
  // Lists one level of the folder, not its subfolders. A set is used because directory_iterator
  // promises no order and the listings are compared whole.
  std::set<std::string> entries(const fs::path& dir) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
};

TEST_F(FsTest, ReadRefusesWhatIsNoRegularFileWithoutBlocking) {
  fs::create_directory(root() / "folder");
  struct Case {
    fs::path path;
    const char* error;
  };
  // The paths are merely named here; the fifo and the links are created below, before the first
  // read. The first two messages are expected on both platforms, so Windows failures must carry
  // the same wording and numbers.
  std::vector<Case> cases = {
      {root() / "folder", "Is a directory (os error 21)"},
      {root() / "missing", "No such file or directory (os error 2)"},
#ifdef _WIN32
      // The null device opens like a file; its type gives it away.
      {"NUL", "not a regular file"},
#else
      {root() / "fifo", "not a regular file"},
      {root() / "fifo-link", "not a regular file"},
      {root() / "device-link", "not a regular file"},
#endif
  };
#ifndef _WIN32
  // The fifo never gets a writer, so an ordinary blocking open for reading would wait forever and
  // hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  // /dev/zero never reaches an end, so the refusal has to come from the type of the link's
  // destination, not from the link or from reading.
  fs::create_symlink("/dev/zero", root() / "device-link");
  fs::create_symlink(root() / "fifo", root() / "fifo-link");
#endif
  for (const auto& c : cases) {
    auto read = read_file(c.path, MiB);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error(), c.error) << c.path;
  }
}

// The agent's two documents and their caps: a file at the cap is read whole, one byte more is
// refused by its size before anything is read.
TEST_F(FsTest, ReadIsCappedInSize) {
  struct Case {
    std::size_t cap;
    const char* error;
  };
  const Case cases[] = {
      {MAX_LIVE_BYTES, "larger than 1 MiB"},
      {MAX_SNAPSHOT_BYTES, "larger than 64 MiB"},
      {2 * MiB, "larger than 2 MiB"},
  };
  fs::path file = root() / "doc.json";
  for (const auto& c : cases) {
    // Empties what the previous round left, then lets resize_file stretch the file to the cap, so
    // that no 64 MiB of content has to be built here.
    spit(file, "");
    fs::resize_file(file, c.cap);
    auto whole = read_file(file, c.cap);
    ASSERT_TRUE(whole) << c.cap << ": " << whole.error();
    EXPECT_EQ(whole->size(), c.cap);

    // The message names the cap, not the file's size: a file of 1 MiB plus one byte is "larger
    // than 1 MiB".
    fs::resize_file(file, c.cap + 1);
    auto over = read_file(file, c.cap);
    ASSERT_FALSE(over) << c.cap;
    EXPECT_EQ(over.error(), c.error);
  }
}

TEST_F(FsTest, ReadFollowsALinkToAFile) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows lets only privileged users make symbolic links, and Wine cannot";
#endif
  fs::path file = root() / "doc.json";
  spit(file, std::string(2 * MiB, 'x'));
  fs::create_symlink(file, root() / "link");
  // A link's own size is the length of the path it stores, so getting 2 MiB back proves that the
  // destination was read. The cap equals that size, so a link gets the same inclusive limit as a
  // plain file.
  EXPECT_EQ(read_file(root() / "link", 2 * MiB).value().size(), 2 * MiB)
      << "a link to a file is read";
}

TEST_F(FsTest, ReadIntoReusesTheString) {
  std::string content;
  // Counting numbers give "0,1,2,…", so a block lost or read twice would show. The loop stops just
  // past 1.5 MiB: the same file fits the 2 MiB cap and exceeds the 1 MiB one.
  for (int i = 0; content.size() < 3 * MiB / 2; ++i) content += std::to_string(i) + ',';
  spit(root() / "large.json", content);
  spit(root() / "small.json", "{}");
  spit(root() / "empty.json", "");
  std::string bytes = "left from before";
  struct Case {
    const char* name;
    std::size_t max_bytes;
    std::string expected;  // what the string holds
    const char* error;     // or the failure
  };
  // The order matters because one string passes through all the cases: after 1.5 MiB, "{}" must
  // come back as exactly two bytes and the empty file as none, with no tail of the earlier
  // content. What a failed read leaves in the string is not checked.
  const Case cases[] = {
      {"large.json", 2 * MiB, content, nullptr},
      {"small.json", MiB, "{}", nullptr},
      {"empty.json", MiB, "", nullptr},
      {"large.json", MiB, "", "larger than 1 MiB"},
      {"missing.json", MiB, "", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_file_into(root() / c.name, c.max_bytes, bytes);
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(bytes, c.expected);
  }
}

// The file as the reads see it may differ from its size at open: a writer appends or truncates.
TEST(ReadToEnd, ReadsTheFileAsItIsWhateverItsSizeAtOpen) {
  struct Case {
    const char* name;
    std::size_t size_at_open;
    std::size_t actual;  // bytes the reads give before the end
    std::size_t max_bytes;
    bool too_large;
  };
  const Case cases[] = {
      {"same size", 5000, 5000, 10000, false},
      {"grew a little", 5000, 5003, 10000, false},
      {"grew past twice its size", 5000, 12000, 20000, false},
      {"grew past the limit", 5000, 10001, 10000, true},
      {"grew to the limit", 5000, 10000, 10000, false},
      {"shrank", 5000, 100, 10000, false},
      {"emptied", 5000, 0, 10000, false},
      {"empty at open, then written", 0, 300, 10000, false},
  };
  // Reused across the cases, as the sync worker reuses its buffer: no case may see another's bytes.
  std::string bytes(20000, '?');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file;
    // The letters repeat every 26 bytes, which does not divide the 1500-byte reads: the first
    // chunk starts at 'a', the second at 's'. A chunk stored at the wrong place therefore changes
    // the result.
    for (std::size_t i = 0; i < c.actual; ++i) file += static_cast<char>('a' + i % 26);
    std::size_t offset = 0;
    auto read = read_to_end(
        c.size_at_open, c.max_bytes, bytes, [&](char* buffer, std::size_t n) -> long long {
          // Short reads, as a pipe or a busy disk may give.
          const std::size_t got = std::min({n, file.size() - offset, std::size_t{1500}});
          std::copy_n(file.data() + offset, got, buffer);
          offset += got;
          return static_cast<long long>(got);
        });
    if (c.too_large) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), too_large(c.max_bytes));
      // With a limit of 10000, byte 10001 is what tells a file that is too large from one that
      // ends exactly at the limit, as in the case that grew to it.
      EXPECT_EQ(offset, c.max_bytes + 1) << "reads one byte past the limit, no more";
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(bytes, file);
  }
}

TEST_F(FsTest, ReplacingWriteReplacesAndLeavesNoTemporaryFile) {
  // Taken before any write, so whatever the sandbox already holds is allowed for and a forgotten
  // temporary file shows up as an extra name.
  auto expected = entries(root());
  expected.insert({"old.json", "new.json"});
  fs::path old_file = root() / "old.json";
  spit(old_file, std::string(3000, 'o'));
  fs::path new_file = root() / "new.json";
  // The length 14 (5 + 2 + 1 + 6) carries the second text past its NUL, where a plain literal
  // would end. The three bytes of "new" must fully replace the 3000 of the old file.
  for (const auto& [path, bytes] : {std::pair{old_file, std::string("new")},
                                    std::pair{new_file, std::string("first\r\n\0second", 14)}}) {
    ASSERT_TRUE(write_file_atomic(path, bytes)) << path;
    EXPECT_EQ(slurp(path), bytes) << "byte for byte, in binary: " << path;
  }
  ASSERT_TRUE(write_file_atomic(new_file, "", FileAccess::OwnerOnly));
  EXPECT_EQ(slurp(new_file), "");
  EXPECT_EQ(entries(root()), expected);
}

TEST_F(FsTest, ReplacingWriteKeepsOrSetsPermissions) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no mode bits: the user's own folders' access lists keep "
                  "others out";
#endif
  fs::path kept = root() / "kept.json";
  spit(kept, "old");
  // Mode 0640. The replacement is a different file with a mode of its own, so the target's mode
  // has to be carried over to it.
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(write_file_atomic(kept, "new"));
  EXPECT_EQ(slurp(kept), "new");
  EXPECT_EQ(fs::status(kept).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  fs::path secret = root() / "secret.json";
  spit(secret, "old");
  // Starts from 0777 to show that OwnerOnly overrides the old mode, ending at 0600, instead of
  // keeping it.
  fs::permissions(secret, fs::perms::all);
  ASSERT_TRUE(write_file_atomic(secret, "new", FileAccess::OwnerOnly));
  EXPECT_EQ(fs::status(secret).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FsTest, ReplacingWriteThroughALinkReplacesItsDestination) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows lets only privileged users make symbolic links, and Wine cannot";
#endif
  fs::create_directories(root() / "elsewhere");
  fs::path destination = root() / "elsewhere" / "real.json";
  spit(destination, "old");
  // This relative destination is resolved from the link's own folder, not the working directory.
  // The second link is absolute, so the chain covers both kinds.
  fs::create_symlink("elsewhere/real.json", root() / "first");
  fs::create_symlink(root() / "first", root() / "second");
  ASSERT_TRUE(write_file_atomic(root() / "second", "new"));
  EXPECT_TRUE(fs::is_symlink(root() / "second"));
  EXPECT_TRUE(fs::is_symlink(root() / "first"));
  EXPECT_EQ(slurp(destination), "new");
  EXPECT_EQ(entries(root() / "elsewhere"), (std::set<std::string>{"real.json"}));
}

// A replacement that fails leaves the target as it was and no temporary file beside it.
TEST_F(FsTest, FailedReplacementRemovesItsTemporaryFile) {
  auto expected = entries(root());
  expected.insert("target.json");
  // A folder with something in it cannot be replaced by a file, which makes the write fail whoever
  // runs the test, even a user whom permissions do not stop.
  fs::create_directories(root() / "target.json" / "inside");
  auto written = write_file_atomic(root() / "target.json", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  EXPECT_EQ(entries(root()), expected);
  EXPECT_EQ(entries(root() / "target.json"), (std::set<std::string>{"inside"}));

  // The missing parent is not created on the way: the listing below would show "gone".
  auto into_missing = write_file_atomic(root() / "gone" / "target.json", "new");
  ASSERT_FALSE(into_missing);
  EXPECT_EQ(into_missing.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(entries(root()), expected);
}

#ifdef _WIN32
// Another program (the game, an editor, a virus scanner) may hold the target open without
// letting others replace it: the write fails with Windows' reason and the target keeps its bytes.
TEST_F(FsTest, ReplacingAFileHeldOpenFailsAndKeepsIt) {
  auto expected = entries(root());
  expected.insert("held.json");
  fs::path held = root() / "held.json";
  spit(held, "old");
  int fd = -1;
  ASSERT_EQ(::_wsopen_s(&fd, held.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYRW, 0), 0);
  // The result is judged after the close, since an assertion that returns early would leave the
  // descriptor open, and slurp could not read the file while sharing is denied.
  auto written = write_file_atomic(held, "new");
  ::_close(fd);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Access denied (os error 5)");
  EXPECT_EQ(slurp(held), "old");
  EXPECT_EQ(entries(root()), expected);
}
#endif

}  // namespace
}  // namespace tallowmere
