// One running copy per user: a lock file beside the user's settings, so that two copies never
// both talk to the game's debugger or both upload, while test sandboxes with settings of their
// own never meet.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"
#include "protocol/fs.h"

namespace tallowmere {

inline constexpr const char* INSTANCE_LOCK_FILE = "instance.lock";
inline constexpr const char* ALREADY_RUNNING_MESSAGE = "Tallowmere is already running.";

struct InstanceClaim {
  enum class Outcome {
    First,      // this copy holds the lock
    Running,    // another copy holds it
    Unchecked,  // the lock could not be taken (see error): this copy runs without it
  };
  Outcome outcome = Outcome::Unchecked;
  std::string error;
  std::unique_ptr<platform::InstanceLock> lock;  // held for the life of the process
};

// Takes the lock in the folder of `config_file`, creating that folder (owner only) if needed.
InstanceClaim claim_instance(const fs::path& config_file);

}  // namespace tallowmere
