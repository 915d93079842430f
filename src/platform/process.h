// Running a program as a child process: no shell, captured output, a
// time-out and cancellation that kill the child's whole process group.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vellbrim::platform {

// Matched by the error of a run that was killed at its time-out.
inline const Error ErrProcessTimedOut = Error::Sentinel("process timed out");

struct ProcessOptions {
  // The program: a path, or a name looked up on this process's search path.
  std::string program;
  // Arguments after the program name, passed as they are.
  std::vector<std::string> args;
  // Added to (or replacing in) this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Bytes written to the child's standard input, which is then closed.
  std::string input;
  // Working directory; empty keeps ours.
  std::string dir;
  // Zero means no time-out.
  std::chrono::milliseconds timeout{0};
  // Time between SIGTERM and SIGKILL when the child is stopped.
  std::chrono::milliseconds kill_grace{2000};
  // Each of standard output and standard error is kept up to this many bytes;
  // the rest is read and dropped so that the child never blocks.
  size_t output_cap = size_t{256} << 20;
  // Standard error goes into the same pipe as standard output, so that `out`
  // holds both in the order written and `err` stays empty.
  bool merge_stderr = false;
};

struct ProcessResult {
  // The exit code when the child exited, else -1.
  int exit_code = -1;
  // The signal that ended the child, else 0.
  int signal = 0;
  bool timed_out = false;
  bool cancelled = false;
  // The context's cause when cancelled.
  Error cancel_cause;
  std::chrono::milliseconds timeout{0};
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;

  // Success for exit code 0; otherwise the reason the run failed: "exit
  // status N", "signal: killed", a time-out (matches ErrProcessTimedOut) or
  // the cancellation (matches the context's cause).
  Error RunError() const;
};

// Starts the program and waits for it. The error is set only when the child
// could not be started or the context had ended before the start; a child
// that fails, times out or is cancelled gives a result (see RunError).
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& opts);

}  // namespace vellbrim::platform
