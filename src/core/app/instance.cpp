/*
 * Claims the per-user lock in two steps, the private folder and then the lock file in it. The
 * outcome starts as Unchecked, so each failure needs to set only the error.
 */
#include "core/app/instance.h"

namespace tallowmere {

InstanceClaim claim_instance(const fs::path& config_file) {
  InstanceClaim claim;
  const fs::path dir = config_file.parent_path();
  std::error_code ec;
  switch (platform::prepare_private_dir(dir, ec)) {
    case platform::PrivateDir::Ready:
      break;
    case platform::PrivateDir::OtherOwner:
      claim.error = "the settings folder " + path_to_text(dir) + " belongs to another user";
      return claim;
    case platform::PrivateDir::Failed:
      claim.error = os_error_text(ec);
      return claim;
  }
  claim.lock = std::make_unique<platform::InstanceLock>(dir / INSTANCE_LOCK_FILE);
  switch (claim.lock->state()) {
    case platform::InstanceLock::State::Held:
      claim.outcome = InstanceClaim::Outcome::First;
      break;
    case platform::InstanceLock::State::Busy:
      claim.outcome = InstanceClaim::Outcome::Running;
      claim.lock.reset();
      break;
    case platform::InstanceLock::State::Failed:
      // Copied out before the reset, which destroys the lock object that reports it.
      claim.error = claim.lock->error();
      claim.lock.reset();
      break;
  }
  return claim;
}

}  // namespace tallowmere
