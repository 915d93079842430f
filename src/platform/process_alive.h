// Whether a process still runs, as far as this host can tell: the query a
// caller makes before it treats a process id recorded in a file as gone.
#pragma once

#include <optional>

#include "core/clock.h"

namespace vellbrim::platform {

struct ProcessLiveness {
  bool alive = false;
  // The answer is certain; an unsure answer must not be acted on as dead.
  bool sure = false;
};

// A process id of 0 or less: not alive, not sure. A running process, or one
// this user may not signal: alive and sure. A process that has exited,
// zombies included: dead and sure. Any other failure: alive, not sure.
ProcessLiveness ProcessAlive(int pid);

// When the process with this id started, never later than it did and at
// most a second earlier; nullopt when no such process runs or the host
// cannot tell. A record naming a process id written before the live
// process with that id started belongs to an earlier process (before a
// restart, say) that had the same id.
std::optional<Clock::time_point> ProcessStartTime(int pid);

}  // namespace vellbrim::platform
