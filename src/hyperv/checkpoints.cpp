#include "hyperv/checkpoints.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>

#include "checkpoint/supervisor.h"
#include "core/json_read.h"
#include "hyperv/runner.h"
#include "hyperv/scripts.h"
#include "platform/unicode.h"

namespace vellbrim::hyperv {
namespace {

constexpr std::string_view kRejectedMarker = "CHECKPOINT_REJECTED_BEFORE_JOB:";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Checkpoint> CreateRecoveryCheckpoint(const Context& ctx, const std::string& vmID,
                                            Consistency c, const std::string& guestBackupType) {
  Vars vars{{"id", vmID},
            {"cl", std::to_string(static_cast<int>(c))},
            {"gbt", platform::EqualFold(guestBackupType, "full") ? "1" : "2"}};
  Checkpoint cp;
  Decoder out = [&](const nlohmann::json& v) { return decodeCheckpoint(v, cp); };
  if (Error err = runPS(ctx, vars, scripts::kCreateRecoveryCheckpoint, out)) {
    if (!ctx.Done() && err.Message().find(kRejectedMarker) != std::string::npos) return Fail(err);
    return Fail(Join({checkpoint::ErrMayExist, err}));
  }
  return cp;
}

Result<GuestVSS> GuestVSSStatus(const Context& ctx, const std::string& vmID) {
  GuestVSS g;
  Decoder out = [&](const nlohmann::json& v) { return decodeGuestVSS(v, g); };
  if (Error err = runPS(ctx, {{"id", vmID}}, scripts::kGuestVSSStatus, out)) return Fail(err);
  return g;
}

Result<bool> VSSUnsupportedSince(const Context& ctx, Clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count() - 5;
  bool found = false;
  Decoder out = [&](const nlohmann::json& v) -> Error {
    auto b = JsonBool(v);
    if (!b) return b.error();
    found = *b;
    return {};
  };
  if (Error err =
          runPS(ctx, {{"since", std::to_string(secs)}}, scripts::kVSSUnsupportedSince, out)) {
    return Fail(err);
  }
  return found;
}

Result<std::vector<StaleCheckpoint>> ListRecoveryCheckpoints(const Context& ctx,
                                                             const std::string& vmID) {
  std::vector<StaleCheckpoint> list;
  Decoder out = [&](const nlohmann::json& v) { return decodeStaleCheckpoints(v, list); };
  if (Error err = runPS(ctx, {{"id", vmID}}, scripts::kListRecoveryCheckpoints, out)) {
    return Fail(err);
  }
  return list;
}

Result<std::vector<ReferencePoint>> ListReferencePoints(const Context& ctx,
                                                        const std::string& vmID) {
  std::vector<ReferencePoint> list;
  Decoder out = [&](const nlohmann::json& v) { return decodeReferencePoints(v, list); };
  if (Error err = runPS(ctx, {{"id", vmID}}, scripts::kListReferencePoints, out)) return Fail(err);
  std::stable_sort(list.begin(), list.end(), [](const ReferencePoint& a, const ReferencePoint& b) {
    return rctCounter(a) < rctCounter(b);
  });
  return list;
}

int64_t rctCounter(const ReferencePoint& rp) {
  if (rp.RCTIDs.empty()) return -1;
  std::string_view text = rp.RCTIDs.front();
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos)
    text.remove_prefix(colon + 1);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return -1;
  // The magnitude may reach 2^63 only for a negative number.
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t v = 0;
  for (char c : text) {
    int d = HexDigit(c);
    if (d < 0 || v > (limit - static_cast<uint64_t>(d)) / 16) return -1;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  if (!negative) return static_cast<int64_t>(v);
  return v == 0 ? 0 : -static_cast<int64_t>(v - 1) - 1;
}

Error DestroyReferencePoint(const Context& ctx, const std::string& wmiPath) {
  return runPS(ctx, {{"p", wmiPath}}, scripts::kDestroyReferencePoint, nullptr);
}

}  // namespace vellbrim::hyperv
