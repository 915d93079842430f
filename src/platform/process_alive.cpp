#include "platform/process_alive.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// The fields of /proc/<pid>/stat after the parenthesised name, the state
// first; empty when the process is gone.
std::vector<std::string> StatFields(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// The boot time in whole seconds (rounded down) from /proc/stat.
std::optional<int64_t> BootSeconds() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("btime ")) return std::stoll(line.substr(6));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Clock::time_point> ProcessStartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  // The start is kept in clock ticks since boot, the 22nd field of the
  // line, the 20th after the name.
  const std::vector<std::string> fields = StatFields(pid);
  const long hz = ::sysconf(_SC_CLK_TCK);
  const std::optional<int64_t> boot = BootSeconds();
  if (fields.size() < 20 || hz <= 0 || !boot) return std::nullopt;
  const std::string& ticks_text = fields[19];
  if (ticks_text.empty() || ticks_text.size() > 18 ||
      ticks_text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int64_t ticks = std::stoll(ticks_text);
  const auto since_boot = std::chrono::nanoseconds(ticks % hz * 1'000'000'000 / hz) +
                          std::chrono::seconds(ticks / hz);
  return Clock::time_point(std::chrono::seconds(*boot)) +
         std::chrono::duration_cast<Clock::duration>(since_boot);
}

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
