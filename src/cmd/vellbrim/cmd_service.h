// The "service" command: install, remove, start, stop and report on the
// Windows service, and the upgrade helper of a self-update.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/machine.h"
#include "platform/service_control.h"

namespace vellbrim::cli {

inline constexpr char kServiceName[] = "vellbrim";

// The usage text of "service", with its final newline.
std::string serviceUsage();

[[nodiscard]] Error serviceInstall(const std::string& configPath, bool start);
[[nodiscard]] Error serviceUninstall();
[[nodiscard]] Error serviceStart();
[[nodiscard]] Error serviceStop();
// Sends the stop control and waits, polling once a second, until the service
// has stopped or 45 minutes have passed.
[[nodiscard]] Error stopAndWait(platform::Service& svc);
// Prints the service state, the state file's times and the schedule; never
// fails.
void serviceStatus(const std::string& configPath);
// The first line under the label "schedule", the rest indented beneath it.
void printSchedule(const std::vector<std::string>& lines);

// Package internals, open to the tests.

// The running executable, as the service's command line names it.
inline std::function<Result<std::string>()> serviceExecutable = platform::ExecutablePath;
// The pause between status polls while a stop is awaited.
inline std::function<void(Duration)> serviceSleep = [](Duration d) {
  (void)Sleep(Context::Background(), d);
};

}  // namespace vellbrim::cli
