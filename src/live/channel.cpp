/*
 * Writes the post's body, reads the reply and works out how long to wait next. A reply is decoded
 * strictly inside, but any failure there becomes an empty Reply, whose interval of 0 then selects
 * the default wait.
 */
#include "live/channel.h"

#include <algorithm>
#include <cmath>

#include "core/gotext.h"
#include "core/json_read.h"

namespace vellbrim::live {

WaitFunc waitHook = RealWait;

WaitEnd RealWait(const Context& ctx, Duration d, Mailbox<bool>* wake) {
  if (wake == nullptr) return Sleep(ctx, d) ? WaitEnd::kDone : WaitEnd::kElapsed;
  auto [timed, cancel] = WithTimeout(ctx, d);
  auto got = wake->Take(timed);
  cancel({});
  if (got) return WaitEnd::kWoken;
  // Take comes back empty both on timeout and when ctx ends. Asking ctx rather than timed tells
  // them apart, since a timeout ends only timed.
  return ctx.Done() ? WaitEnd::kDone : WaitEnd::kElapsed;
}

void Payload::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("agent_id").String(AgentID);
  w.Key("agent_version").String(AgentVersion);
  w.Key("sent_at").String(FormatRFC3339Nano(SentAt, true));
  w.Key("state");
  State.WriteJson(w);
  if (!Log.empty()) {
    w.Key("log").BeginArray();
    for (const LogLine& l : Log) l.WriteJson(w);
    w.EndArray();
  }
  w.EndObject();
}

namespace {

Result<Reply> decode(std::string_view body) {
  auto doc = ParseJson(body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error::New("not an object"));
  Reply r;
  // All four members are read before the loop starts; the first error in this order is returned.
  for (Error err : {ReadMember(*doc, "ok", r.OK),
                    ReadMember(*doc, "interval_seconds", r.IntervalSeconds),
                    ReadMember(*doc, "error", r.Error), ReadMember(*doc, "cancel", r.Cancel)}) {
    if (err) return Fail(err);
  }
  if (const nlohmann::json* u = FindMember(*doc, "update"); u != nullptr && !u->is_null()) {
    auto cmd = update::DecodeCommand(*u);
    if (!cmd) return Fail(cmd.error());
    r.Update = std::move(*cmd);
  }
  if (const nlohmann::json* c = FindMember(*doc, "command"); c != nullptr && !c->is_null()) {
    auto cmd = DecodeCommand(*c);
    if (!cmd) return Fail(cmd.error());
    r.Command = std::move(*cmd);
  }
  return r;
}

}  // namespace

Reply DecodeReply(std::string_view body) {
  auto r = decode(body);
  return r ? std::move(*r) : Reply{};
}

Duration ReplyInterval(double seconds, bool running) {
  const double ns = seconds * 1e9;
  // Written as a negation so that NaN also gets the default.
  if (!(ns >= 1)) return running ? defaultRunning : defaultIdle;
  const double lo = static_cast<double>(minInterval.count());
  const double hi = static_cast<double>(maxInterval.count());
  // Clamping happens while still a double, as casting a huge value would be undefined. With the
  // initial limits, 0.25 becomes 1 s and 1e300 becomes 600 s.
  return Duration(static_cast<Duration::rep>(std::clamp(std::trunc(ns), lo, hi)));
}

}  // namespace vellbrim::live
