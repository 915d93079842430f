// Supervised creation of a recovery checkpoint: the creation runs as a task
// with its own deadline, untouched by the run's cancellation, records a
// success at once and, after a failure, lists the VM's recovery checkpoints
// to learn whether something was left behind. Every doubt is kept as
// ErrMayExist.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace vellbrim::checkpoint {

// Joined into every creation failure after which a checkpoint may still
// exist on the VM.
inline const Error ErrMayExist = Error::Sentinel("checkpoint may exist");

inline constexpr Duration DefaultCreateTimeout = std::chrono::minutes(15);
inline constexpr Duration DefaultStopGrace = std::chrono::seconds(30);
// How long the listing after a failed creation may take.
inline Duration ListTimeout = std::chrono::seconds(10);

// A checkpoint as a creation returns it and a listing yields it.
struct Identity {
  std::string InstanceID{};
  std::string WMIPath{};
  std::string Name{};
  Clock::time_point Created{};
  std::vector<std::string> DiskPaths{};
};

// The callbacks run on the creation task's thread and may run after Create
// has returned (a late success is still recorded): they must capture what
// they use by value and be safe to call at any time.
struct CreateOptions {
  Duration Timeout{};    // the task's deadline; not positive: DefaultCreateTimeout
  Duration StopGrace{};  // wait after Stop ends; not positive: DefaultStopGrace
  // Its end asks Create to stop waiting; absent: wait for the task alone.
  std::optional<vellbrim::Context> Stop{};
  std::string VM{};  // for log records only
  // Performs the creation; required.
  std::function<vellbrim::Result<Identity>(const vellbrim::Context&)> Create{};
  // Lists the VM's recovery checkpoints after a failure; may be absent.
  std::function<vellbrim::Result<std::vector<Identity>>(const vellbrim::Context&)> List{};
  // Records a created checkpoint; may be absent.
  std::function<vellbrim::Error(const Identity&)> Record{};
  Logger Log{};  // an empty logger drops records
};

struct Creation {
  std::optional<checkpoint::Identity> Identity{};  // only after a success
  bool Created = false;
  bool Cancelled = false;  // the caller's context had ended; nothing was attempted
  bool Unknown = false;    // a checkpoint may exist on the VM
  vellbrim::Error Err{};
  vellbrim::Error RecordErr{};  // Record's error after a success; Created still holds
  std::vector<checkpoint::Identity> Candidates{};  // listed after a failure
};

// Runs opts.Create as a task and waits for its outcome, or until opts.Stop
// ends and then at most StopGrace more. ctx is consulted only before the
// task starts.
Creation Create(const vellbrim::Context& ctx, const CreateOptions& opts);

// Whether a failed application-consistent creation may be retried as a
// crash-consistent one: only after a clean failure, never when a checkpoint
// may exist.
bool ShouldFallback(const vellbrim::Context& ctx, const Creation& first,
                    bool application_consistent, bool fallback_allowed);

// Waits at most limit for the creation tasks still running (the program's
// exit path); true when none is left.
bool WaitCreations(Duration limit);

}  // namespace vellbrim::checkpoint
