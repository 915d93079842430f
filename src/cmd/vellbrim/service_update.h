// The service's side of a self-update: deciding whether an offer may be
// applied now, downloading, verifying and staging the release, starting the
// upgrade helper, and, after the restart, reporting the helper's result.
// Every step shows in the live state's update member, the service log and
// the event log.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "cmd/vellbrim/run_state.h"
#include "cmd/vellbrim/service_files.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "platform/machine.h"
#include "update/helper.h"
#include "update/release.h"

namespace vellbrim::cli {

// How often the result file is looked for after start.
inline constexpr Duration resultPoll = std::chrono::seconds(3);
// Added to the helper's StableFor to give the window after start.
inline constexpr Duration resultMargin = std::chrono::seconds(45);
// The most a download may take.
inline std::atomic<Duration> updateDownloadLimit{std::chrono::minutes(15)};
// The pause between staging and the helper's start.
inline constexpr Duration helperPause = std::chrono::seconds(3);
// A version that failed here is not tried again for this long.
inline constexpr Duration updateRetryBlock = std::chrono::hours(1);

// The folder of the default configuration path, whatever -config names:
// where the backup-running marker and the helper's result file are looked
// for.
std::string agentDataDir();

// Handles one offer on the scheduler loop's task. True once the upgrade
// helper was started; a failure is reported, recorded in st (and its file)
// for the one-hour block, and gives false.
bool applyUpdate(const Context& ctx, const config::Config& cfg, serviceState& st,
                 const Logger& log, const serviceHandler& ev, runState& rs,
                 const update::Command& c);

// Looks for the helper's result at once and every resultPoll, for
// StableFor + resultMargin, and reports the first one that belongs to this
// build. Ends by itself, or when ctx ends.
void watchUpdateResult(const Context& ctx, const std::string& dataDir, const std::string& running,
                       const Logger& log, const serviceHandler& ev);

// One helper result in the live state, the log and the event log.
void reportUpdateResult(const update::Result& r, const Logger& log, const serviceHandler& ev);

// Package internals, open to the tests.

// The pause and the polls of this file sleep here; ctx's end cuts them short.
inline std::function<Error(const Context&, Duration)> updateSleep = Sleep;
// The running executable; replaceable so that tests stage beside a copy.
inline std::function<Result<std::string>()> updateExecutable = platform::ExecutablePath;

}  // namespace vellbrim::cli
