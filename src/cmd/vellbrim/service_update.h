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
// The most versions blocked at once; the oldest block gives way first.
inline constexpr size_t updateBlockedKept = 16;

// The folder of the default configuration path, whatever -config names:
// where the backup-running marker and the helper's result file are looked
// for.
std::string agentDataDir();

// Handles one offer on the scheduler loop's task. True once the upgrade
// helper was started; helperExit then gets the helper's exit code, on a task
// of its own, should it end while this service runs. A failure is
// reported, recorded in st (and its file) for the one-hour block, and gives
// false; a download or pause ended by the end of ctx, the service's stop,
// is logged as stopped and neither reported nor blocked.
bool applyUpdate(const Context& ctx, const config::Config& cfg, serviceState& st,
                 const Logger& log, const serviceHandler& ev, runState& rs,
                 const update::Command& c, std::function<void(int)> helperExit);

// Records version in st, and saves it, as failed now: it is not tried again
// for updateRetryBlock. The versions blocked before stay blocked for the
// rest of their own hour, up to updateBlockedKept in all.
void blockUpdate(serviceState& st, const std::string& version, const Logger& log);

// Hands the version of a rolled-back or failed helper result to the task
// that owns the service state, for the block.
using updateBlocker = std::function<void(const std::string& version)>;

// One look for the helper's result: a stale file is dropped and logged; a
// result of this build is reported, and when it was rolled back or failed
// its version goes to blocked. True when a result was reported.
bool takeUpdateResult(const std::string& dataDir, const std::string& running, const Logger& log,
                      const serviceHandler& ev, const updateBlocker& blocked);

// Looks for the helper's result at once and every resultPoll, for
// StableFor + resultMargin, and reports the first one that belongs to this
// build, as takeUpdateResult does. Ends by itself, or when ctx ends.
void watchUpdateResult(const Context& ctx, const std::string& dataDir, const std::string& running,
                       const Logger& log, const serviceHandler& ev, const updateBlocker& blocked);

// The helper started for version ended while this service still runs, with
// exitCode: the update did not happen. Its result, when it left one, is
// reported; otherwise the update is reported failed as the failure step
// reports it. A failed or rolled-back version is blocked in st.
void helperEnded(serviceState& st, const std::string& version, int exitCode, const Logger& log,
                 const serviceHandler& ev);

// One helper result in the live state, the log and the event log.
void reportUpdateResult(const update::Result& r, const Logger& log, const serviceHandler& ev);

// Package internals, open to the tests.

// The pause and the polls of this file sleep here; ctx's end cuts them short.
inline std::function<Error(const Context&, Duration)> updateSleep = Sleep;
// The running executable; replaceable so that tests stage beside a copy.
inline std::function<Result<std::string>()> updateExecutable = platform::ExecutablePath;

}  // namespace vellbrim::cli
