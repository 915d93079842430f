// What the service shows the manager about where backups can go: the host's
// volumes, the configured destinations with their space and store count,
// and the VM backups in the local stores on them. Shares are probed by
// background tasks, one at a time per share key, and their results cached,
// so that no caller waits on a share.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "live/records.h"
#include "local/target.h"

namespace vellbrim::cli {

// The result of one probe of a share.
struct shareProbe {
  Clock::time_point at{};  // when the probe started
  bool present = false;    // the share was connected and described
  local::VolumeInfo info{};
  int64_t vms = 0;  // VM stores found on the share
  std::string err{};
};

// How long a probe result is trusted. Tests may shorten it.
extern Duration shareProbeEvery;

// Publishes volumes, destinations and local-store runs to the live
// reporter, when there is one. Never waits for a share.
void refreshTargets(const config::Config& cfg, const Logger& log = Logger());

// The cached probe of the share and whether one exists; starts a
// background probe when the cached one is missing or stale.
std::pair<shareProbe, bool> probeShareCached(const config::Config& cfg, const std::string& name,
                                             const std::string& root, const std::string& username,
                                             const std::string& secret);
shareProbe runShareProbe(const std::string& name, const std::string& root,
                         const std::string& username, const std::string& secret);
// Runs op with the share's access: inside the account's logon session, or
// directly for a blank username.
[[nodiscard]] Error inShareSession(const std::string& root, const std::string& username,
                                   const std::string& secret, const std::function<Error()>& op);
// "-" without a stored secret, else the first 8 bytes of the SHA-256 of
// the stored (protected) text in hex.
std::string credentialID(std::string_view secret);
// The VM stores under "<root>\vms" as local-store runs, by folder name.
std::vector<live::LocalRun> collectRuns(std::string_view root, const std::string& name,
                                        const std::string& kind);
// The folders under "<root>\vms" that hold a "vm.json".
int64_t countStores(std::string_view root);

// Waits until every background share probe has ended, also those started
// meanwhile. The service calls it when it stops.
void joinShareProbes();

}  // namespace vellbrim::cli
