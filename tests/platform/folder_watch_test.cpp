// The folder watch the live streamer and the sync worker sleep on, against real files.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/sandbox.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Woken = platform::FolderWatch::Woken;

class FolderWatchTest : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    fs::create_directories(dir());
  }
  fs::path dir() const { return root() / "watched"; }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir() / name, std::ios::binary) << text;
  }
  // One write can reach the watch as more than one notice: takes them all.
  static void drain(platform::FolderWatch& watch) {
    while (watch.wait(200ms) == Woken::Change) {
    }
  }
};

TEST_F(FolderWatchTest, TheFileChangingEndsTheWait) {
  platform::FolderWatch watch;
  ASSERT_TRUE(watch.watch(dir(), "party-live.json"));
  EXPECT_EQ(watch.wait(50ms), Woken::Limit) << "nothing has happened yet";

  write("party-live.json", "{}");  // before the wait: kept for it
  ASSERT_TRUE(watch.watch(dir(), "party-live.json")) << "the same watch again keeps what it saw";
  EXPECT_EQ(watch.wait(10s), Woken::Change);

  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    write("party-live.json", R"({"a":1})");
  });
  EXPECT_EQ(watch.wait(10s), Woken::Change) << "a change during the wait";
  writer.join();

  fs::rename(dir() / "party-live.json", dir() / "old.json");
  EXPECT_EQ(watch.wait(10s), Woken::Change) << "renamed away";
  write("new.json", "{}");
  fs::rename(dir() / "new.json", dir() / "party-live.json");
  EXPECT_EQ(watch.wait(10s), Woken::Change) << "renamed over";
  fs::remove(dir() / "party-live.json");
  EXPECT_EQ(watch.wait(10s), Woken::Change) << "removed";
}

TEST_F(FolderWatchTest, OtherFilesInTheFolderDoNotCount) {
  platform::FolderWatch watch;
  ASSERT_TRUE(watch.watch(dir(), "party-live.json"));
  write("divod-avuvuviv.json", "{}");
  EXPECT_EQ(watch.wait(200ms), Woken::Limit);
}

TEST_F(FolderWatchTest, AFolderThatGoesAwayEndsTheWatch) {
  // Windows ends a read on a folder being removed; Wine does not, and keeps the folder while it is
  // open.
  if (test::under_wine()) {
    GTEST_SKIP() << "Wine does not end a pending folder read when the folder is removed";
  }
  platform::FolderWatch watch;
  ASSERT_TRUE(watch.watch(dir(), "party-live.json"));
  fs::remove_all(dir());
  EXPECT_EQ(watch.wait(10s), Woken::Change);
  EXPECT_FALSE(watch.watch(dir(), "party-live.json")) << "and is not watched again";
}

TEST_F(FolderWatchTest, UnwatchedChangesAreNotSeen) {
  platform::FolderWatch watch;
  ASSERT_TRUE(watch.watch(dir(), "party-live.json"));
  watch.unwatch();
  write("party-live.json", "{}");
  EXPECT_EQ(watch.wait(200ms), Woken::Limit);
}

// More changes at once than the system keeps names for: the file's own change must not be lost
// among them, and the watch goes on after.
TEST_F(FolderWatchTest, AFloodOfChangesStillCountsTheFile) {
  platform::FolderWatch watch;
  ASSERT_TRUE(watch.watch(dir(), "party-live.json"));
  for (int i = 0; i < 500; ++i) {
    write("a-file-with-a-rather-long-name-to-fill-the-buffer-" + std::to_string(i) + ".json", "{}");
  }
  write("party-live.json", "{}");
  EXPECT_EQ(watch.wait(10s), Woken::Change);
  drain(watch);
  write("party-live.json", R"({"a":1})");
  EXPECT_EQ(watch.wait(10s), Woken::Change) << "the next change after the flood";
}

#ifdef _WIN32
// Windows opens "PARTY-LIVE.JSON" when asked for "party-live.json": the same file.
TEST_F(FolderWatchTest, ANameDifferingOnlyInCaseIsTheFile) {
  platform::FolderWatch watch;
  ASSERT_TRUE(watch.watch(dir(), "party-live.json"));
  write("PARTY-Live.Json", "{}");
  EXPECT_EQ(watch.wait(10s), Woken::Change);
  drain(watch);
  write("party-live.json.tmp", "{}");
  EXPECT_EQ(watch.wait(200ms), Woken::Limit) << "a longer name is another file";
}
#endif

TEST_F(FolderWatchTest, WakeEndsTheWaitFromAnotherThread) {
  platform::FolderWatch watch;
  watch.wake();  // before the wait: kept for it
  EXPECT_EQ(watch.wait(10s), Woken::Wake);
  EXPECT_EQ(watch.wait(50ms), Woken::Limit) << "one wake, one wait";

  watch.watch(dir(), "party-live.json");
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    watch.wake();
  });
  EXPECT_EQ(watch.wait(10s), Woken::Wake);
  waker.join();
}

TEST_F(FolderWatchTest, AFolderThatIsNotThereIsNotWatched) {
  platform::FolderWatch watch;
  EXPECT_FALSE(watch.watch(root() / "missing", "party-live.json"));
  EXPECT_EQ(watch.wait(50ms), Woken::Limit);
}

}  // namespace
}  // namespace tallowmere
