/*
 * Installs hooks that kill the process or return an errno value at a named point. The hooks
 * receive just the point's name, so their target sits in globals. CrashAt sets these in the forked
 * child, leaving the parent's alone, and judges the result by how the child ended.
 */
#include "testing/support/crash.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "core/crash_point.h"
#include "testing/support/child.h"

namespace vellbrim::testsupport {
namespace {

// The point the hooks act on. Set before the hook is installed, and in the
// crash child only after the fork.
std::string target_point;
int target_hits = 0;
int target_errno = 0;

// Only matching points count down. With hit 2 the first match leaves 1 and returns 0, and the
// second reaches 0 and kills.
int KillAtTarget(std::string_view point) {
  if (point == target_point && --target_hits == 0) ::kill(::getpid(), SIGKILL);
  return 0;
}

int FailAtTarget(std::string_view point) { return point == target_point ? target_errno : 0; }

}  // namespace

Error CrashAt(const std::string& point, const std::function<Error()>& scenario, int hit) {
  auto child = Child::Fork([&] {
    target_point = point;
    target_hits = hit;
    SetCrashHook(KillAtTarget);
    Error err = scenario();
    if (err) std::fprintf(stderr, "scenario failed: %s\n", err.Message().c_str());
    return err ? 1 : 0;
  });
  if (!child) return child.error().Wrapf("crash at {}", point);
  std::optional<ExitStatus> st = (*child)->Wait();
  if (!st) return Errorf("crash at {}: the scenario ran past its time-out", point);
  if (st->signal == SIGKILL) return {};
  if (st->signal != 0) return Errorf("crash at {}: the scenario died of signal {}", point, st->signal);
  if (st->code != 0) return Errorf("crash at {}: the scenario failed first (exit {})", point, st->code);
  return Errorf("crash at {}: the point was never reached", point);
}

FailAt::FailAt(std::string point, int err) {
  target_point = std::move(point);
  target_errno = err;
  SetCrashHook(FailAtTarget);
}

// Removes the hook whichever FailAt set it, so keep only one alive at a time.
FailAt::~FailAt() { SetCrashHook(nullptr); }

}  // namespace vellbrim::testsupport
