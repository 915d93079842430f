/*
 * Polls a service until it reaches a wanted state, and collects the process ids found in status
 * files so that a test can kill what it started.
 */
#include "testing/support/services.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/gotext.h"
#include "core/json_read.h"

namespace vellbrim::testsupport {

Result<platform::ServiceStatus> WaitServiceState(platform::Service& svc, platform::ServiceState want,
                                                 Duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  platform::ServiceStatus last;
  while (true) {
    // The query comes before the deadline check, so a limit of zero still gets one query. A failed
    // query ends the wait at once.
    auto q = svc.Query();
    if (!q) return Fail(q.error());
    last = *q;
    if (last.state == want) return last;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Fail(Errorf("service state {} after {}, want {}", static_cast<int>(last.state),
                     FormatDuration(limit), static_cast<int>(want)));
}

std::vector<int> ServicePids(const std::string& folder) {
  std::vector<int> pids;
  std::error_code ec;
  // With ec given, a folder that cannot be opened yields no entries and so an empty list.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::ifstream in(e.path() / "status.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto doc = ParseJson(line);
      if (!doc || !doc->is_object()) continue;
      const nlohmann::json* pid = FindMember(*doc, "pid");
      // Only positive ids pass, because kill() takes 0 and negative numbers as process groups. An
      // id named on several lines is listed as often.
      if (pid != nullptr && pid->is_number_integer() && pid->get<int>() > 0) {
        pids.push_back(pid->get<int>());
      }
    }
  }
  return pids;
}

void KillServices(const std::string& folder) {
  for (int pid : ServicePids(folder)) ::kill(pid, SIGKILL);
}

}  // namespace vellbrim::testsupport
