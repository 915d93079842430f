// Whether a process still runs, as far as this host can tell: the query a
// caller makes before it treats a process id recorded in a file as gone.
#pragma once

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

}  // namespace vellbrim::platform
