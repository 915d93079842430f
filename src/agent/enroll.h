// One exchange with the backup manager: register when this agent has no
// agent token, fetch its assignment, and apply and save the configuration
// the manager hands out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "enroll/client.h"
#include "enroll/records.h"

namespace vellbrim::agent {

struct EnrollStatus {
  bool Registered = false;  // this exchange registered the agent
  bool Assigned = false;    // assigned to a customer, configuration received
  std::string Status;       // the manager's status text of its last reply
  std::string Customer;     // the configured customer code; set only when assigned
};

// The status so far, and the error that ended the exchange early.
struct EnrollResult {
  std::optional<EnrollStatus> status;  // absent: no manager URL configured
  Error err;
};

// Changes cfg in place and writes every change to the file at path, under
// that file's edit lock so that no other writer's change is lost. A blank
// report.url gives neither a status nor an error. Nothing secret is logged.
EnrollResult EnsureEnrolled(const Context& ctx, config::Config& cfg, const std::string& path,
                            const Logger& log);

// Registers with the enrolment token and saves the new agent token, with the
// configuration of the reply applied when it carries one.
[[nodiscard]] Error registerWithManager(const Context& ctx, config::Config& cfg,
                                        const std::string& path, const enroll::Client& client,
                                        const Logger& log);

// A value from the manager that the loader would refuse, left out.
struct RefusedValue {
  std::string key;  // "pbs.server", "report.url" or "schedule"
  Error err;
};

// Copies the manager's non-empty values that differ from cfg's, then its
// schedule when it parses and differs from the local section. Whether
// anything changed. A value the configuration loader would refuse is left
// out and added to refused when given, so that the saved file always loads
// and the manager can still send a correction.
bool applyRemoteConfig(config::Config& cfg, const enroll::Config& remote,
                       std::vector<RefusedValue>* refused = nullptr);

}  // namespace vellbrim::agent
