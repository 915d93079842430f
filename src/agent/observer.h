// The run observer: how a backup run tells whoever watches it what it is
// doing. It travels in the run's context; a run without one reports into a
// no-op observer, so the orchestration never asks whether anybody watches.
//
// A unit is a VM in a VM run and one directory of the job in a file run.
// The orchestration calls the observer from the task that runs the backup,
// except DiskProgress of a PBS disk upload, which comes from the upload's
// collecting task, one call at a time. An observer whose state other tasks
// read guards it with its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "progress/progress.h"
#include "vmresult/result.h"

namespace vellbrim::agent {

class Observer : public progress::Sink {
 public:
  // Bytes of the disk read so far, its size, and bytes sent to PBS so far
  // (0 when nothing is sent).
  virtual void DiskProgress(const std::string& unit, const std::string& archive, uint64_t done,
                            uint64_t total, uint64_t sent) = 0;
  // "export", "checkpoint", "disk", "finishing", "merge", "scan",
  // "scan %d/%d", "files %d/%d", "reconcile" or "upload".
  virtual void Phase(const std::string& unit, const std::string& phase) = 0;
  // No error: the run succeeded.
  virtual void RunFinished(const Error& err) = 0;
  // command is "backup" for a VM run and "files" for a file run; units may
  // be empty when the run does not name them in advance.
  virtual void RunStarted(const std::string& command, const std::vector<std::string>& units) = 0;
  // The file run's current progress; null when it ends.
  void SetFileProgress(std::unique_ptr<progress::FileProgress> p) override = 0;
  virtual void VMFinished(const std::string& unit, vmresult::VMResult result) = 0;
  // Accepted also for a unit RunStarted did not list.
  virtual void VMStarted(const std::string& unit) = 0;
};

// Answers every call with nothing.
class nopObserver final : public Observer {
 public:
  void DiskProgress(const std::string&, const std::string&, uint64_t, uint64_t, uint64_t) override {}
  void Phase(const std::string&, const std::string&) override {}
  void RunFinished(const Error&) override {}
  void RunStarted(const std::string&, const std::vector<std::string>&) override {}
  void SetFileProgress(std::unique_ptr<progress::FileProgress>) override {}
  void VMFinished(const std::string&, vmresult::VMResult) override {}
  void VMStarted(const std::string&) override {}
};

// A context that carries the observer; without one, ctx unchanged.
Context WithObserver(const Context& ctx, std::shared_ptr<Observer> obs);
// The observer ctx carries, else a no-op observer.
std::shared_ptr<Observer> ObserverFrom(const Context& ctx);

}  // namespace vellbrim::agent
