// The removal ladder: removal steps run one after another, each followed by
// a presence query, so that a step that reports success while the
// checkpoint stays listed, or fails while it is gone, is told apart; and the
// error that tells the operator about a checkpoint left behind.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/registry.h"
#include "core/context.h"
#include "core/error.h"

namespace vellbrim::checkpoint {

struct Step {
  std::string Name{};  // used in notes and errors
  std::function<vellbrim::Error(const vellbrim::Context&)> Run{};
};

struct Attempt {
  std::string Name{};
  vellbrim::Error Err{};  // empty when the step reported success
};

// The checkpoint is, or may still be, on the VM.
struct LeftError {
  std::string VM{};
  std::string InstanceID{};
  std::string WMIPath{};
  std::vector<std::string> Delta{};     // differencing disks of the checkpoint
  std::vector<std::string> Attempts{};  // one text per step run
  bool Verified = false;                // the last presence query answered
  std::string VerifyErr{};              // its error; empty when it answered

  std::string Text() const;
};

struct Report {
  std::vector<Attempt> Attempts{};  // the steps run, in order
  bool Left = true;                 // the checkpoint is, or may still be, on the VM
  bool Verified = false;            // the last presence query answered
  vellbrim::Error PresentErr{};     // the last presence query's error
  std::string Note{};               // for the operator; may be empty

  // None when the checkpoint is gone, else a LeftError for cp of vm.
  vellbrim::Error Error(std::string_view vm, const Checkpoint& cp) const;
};

// Whether the checkpoint is still listed on the VM.
using PresenceCheck = std::function<vellbrim::Result<bool>(const vellbrim::Context&)>;
// Waits between two steps; may be absent.
using Pause = std::function<void(const vellbrim::Context&)>;

// Runs the steps in order until one leaves the checkpoint gone, querying
// presence after each and once more at the end; an ended ctx stops before
// the next step. A failed query never counts as proof that it is gone.
Report Remove(const vellbrim::Context& ctx, const std::vector<Step>& steps,
              const PresenceCheck& present, const Pause& pause);

}  // namespace vellbrim::checkpoint
