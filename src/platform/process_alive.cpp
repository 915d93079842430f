#include "platform/process_alive.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace vellbrim::platform {
namespace {

// A zombie has exited and only waits to be reaped: its state in
// /proc/<pid>/stat, the field after the parenthesised name, is 'Z'.
bool IsZombie(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

ProcessLiveness ProcessAlive(int pid) {
  if (pid <= 0) return {.alive = false, .sure = false};
  if (::kill(pid, 0) == 0) {
    if (IsZombie(pid)) return {.alive = false, .sure = true};
    return {.alive = true, .sure = true};
  }
  switch (errno) {
    case ESRCH:
      return {.alive = false, .sure = true};
    case EPERM:
      return {.alive = true, .sure = true};
    default:
      return {.alive = true, .sure = false};
  }
}

}  // namespace vellbrim::platform
