// Starting a program that outlives its starter: its own session, no
// inherited descriptors or signal settings, never waited for by the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace vellbrim::platform {

// Starts program with args in a session of its own, with standard input,
// output and error on /dev/null, descriptors from 3 closed, an empty signal
// mask and default signal handling. A stop sent to the starter's process
// group does not reach it. creation_flags are the Windows process creation
// flags; this host has no use for them. env, when given, is the child's
// whole environment as "NAME=value" entries; otherwise the child gets this
// process's. The child is reaped in the background, so that it leaves no
// zombie behind; on_exit, when set, is then called on that background task
// with the child's exit code (128 plus the signal's number when a signal
// ended it). It is not called when this process ends first.
[[nodiscard]] Error SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                                  uint32_t creation_flags,
                                  const std::optional<std::vector<std::string>>& env,
                                  std::function<void(int)> on_exit = nullptr);

}  // namespace vellbrim::platform
