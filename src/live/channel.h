// The live channel's wire records and timing: the post's payload, the
// manager's reply, and the waits of the poster.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/json_writer.h"
#include "core/mailbox.h"
#include "live/command.h"
#include "live/records.h"
#include "update/release.h"

namespace vellbrim::live {

using namespace std::chrono_literals;

// Timing and limits of the poster. Tests may shorten them while no poster
// runs.
inline Duration defaultIdle = 60s;     // wait while idle, or when not configured
inline Duration defaultRunning = 15s;  // wait while a run is running
inline size_t maxLogPerPost = 100;
inline size_t maxReplyBytes = 65536;
inline Duration postTimeout = 15s;  // one whole exchange
inline Duration firstBackoff = 5s;
inline Duration maxBackoff = 300s;
inline Duration wakePause = 1s;  // also the wait while lines or results remain
inline Duration finalBudget = 15s;
inline int finalPostLimit = 3;
inline Duration minInterval = 1s;
inline Duration maxInterval = 600s;
// Posts failing in a row for this long are told once in the log.
inline Duration failingPostsWarnAfter = 3min;

enum class WaitEnd { kElapsed, kWoken, kDone };

// Every wait of the poster: d, or a wake when wake is set, or the end of
// ctx, whichever comes first. Tests replace it to record the waits asked for.
using WaitFunc = std::function<WaitEnd(const Context& ctx, Duration d, Mailbox<bool>* wake)>;
extern WaitFunc waitHook;
WaitEnd RealWait(const Context& ctx, Duration d, Mailbox<bool>* wake);

// The body of one post.
struct Payload {
  std::string AgentID;
  std::string AgentVersion;
  Clock::time_point SentAt{};
  live::State State;  // with CommandResult set to the result queue's head
  std::vector<LogLine> Log;  // left out when empty

  void WriteJson(JsonWriter& w) const;
};

// The manager's reply to a post.
struct Reply {
  bool OK = false;
  double IntervalSeconds = 0;
  std::string Error;
  std::optional<update::Command> Update;
  std::optional<live::Command> Command;
  bool Cancel = false;
};

// The reply in body; a body that is not a JSON object, or has a known member
// of the wrong type, is the empty reply.
Reply DecodeReply(std::string_view body);

// The manager's wish as a wait: interval_seconds within minInterval ..
// maxInterval, clamped before it becomes a duration; 0 or less gives
// defaultRunning while running, else defaultIdle.
Duration ReplyInterval(double seconds, bool running);

}  // namespace vellbrim::live
