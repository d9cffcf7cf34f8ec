/*
 * Checks that one copy of the program at a time holds a settings folder, and that a later copy can
 * knock on the one that listens there. Claims go by the config path: a second claim on the same
 * path gets no lock, and resetting the first lock frees the folder again. Knocks go by folder too,
 * and succeed only while a listener for that folder is alive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/app/instance.h"
#include "core/app/settings.h"
#include "platform/platform.h"
#include "support/sandbox.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;

class InstanceTest : public test::Sandbox {};

TEST_F(InstanceTest, OneHolderPerSettingsFolderUntilItLetsGo) {
  auto first = claim_instance(config_path());
  ASSERT_EQ(first.outcome, InstanceClaim::Outcome::First) << first.error;
  EXPECT_TRUE(fs::exists(roaming() / "tallowmere" / INSTANCE_LOCK_FILE));
  auto second = claim_instance(config_path());
  EXPECT_EQ(second.outcome, InstanceClaim::Outcome::Running);
  EXPECT_FALSE(second.lock);

  // Another settings folder (another sandbox, another user) is another door.
  auto elsewhere = claim_instance(root() / "other" / "tallowmere" / "config.json");
  EXPECT_EQ(elsewhere.outcome, InstanceClaim::Outcome::First) << elsewhere.error;

  first.lock.reset();
  EXPECT_EQ(claim_instance(config_path()).outcome, InstanceClaim::Outcome::First);
}

TEST_F(InstanceTest, AKnockReachesTheListenerOfItsFolderOnly) {
  const fs::path dir = roaming() / "tallowmere";
  const fs::path other = root() / "other";
  fs::create_directories(dir);
  fs::create_directories(other);
  EXPECT_FALSE(platform::knock(dir)) << "nobody listens yet";

  // Atomic, since the callback may run on another thread than the test.
  std::atomic<int> knocks{0};
  {
    platform::WakeListener listener(dir, [&] { ++knocks; });
    ASSERT_TRUE(listener.listening());
    EXPECT_FALSE(platform::knock(other));
    EXPECT_TRUE(platform::knock(dir));
    // A knock can return before the callback has run, so this waits up to 200 * 10 ms, two
    // seconds, for the count to move.
    for (int i = 0; i < 200 && knocks.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(knocks.load(), 1);
  }
  EXPECT_FALSE(platform::knock(dir)) << "the listener has gone";
  // A copy that ended without cleaning up leaves its door behind; the next one takes it over.
  platform::WakeListener again(dir, [&] { ++knocks; });
  EXPECT_TRUE(again.listening());
}

}  // namespace
}  // namespace tallowmere
