/*
 * Builds the small values a run carries from raw strings and numbers, trimming names on the way in
 * and answering nullopt, not an error, for a blank destination name or an impossible stage.
 * FileRunOf gathers the per-root results and leaves the choice of the run's single format to
 * RunPackFormat. The functions share no state.
 */
#include "runsummary/values.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

#include "core/encoding.h"
#include "core/gotext.h"
#include "core/hash.h"
#include "core/text.h"
#include "platform/unicode.h"

namespace vellbrim::runsummary {

std::optional<DestinationInfo> LocalDestination(std::string_view name,
                                                std::string_view target_type) {
  const std::string_view n = TrimSpace(name);
  if (n.empty()) return std::nullopt;
  std::string type = platform::ToLower(TrimSpace(target_type));
  if (type.empty()) type = "local";
  return DestinationInfo{std::string(n), std::move(type)};
}

DestinationInfo PBSDestination(std::string_view datastore) {
  return DestinationInfo{std::string(TrimSpace(datastore)), "pbs"};
}

std::optional<ChainRef> StageRef(std::string_view id, int i, int n) {
  const std::string_view trimmed = TrimSpace(id);
  if (n < 2 || i < 0 || i >= n || trimmed.empty()) return std::nullopt;
  // The caller counts stages from 0 and the reference from 1: i = 0 with n = 3 gives stage 1 of 3.
  return ChainRef{std::string(trimmed), i + 1, n};
}

std::string ChainID(Clock::time_point started, std::string_view by,
                    const std::vector<std::string>& targets) {
  std::string input;
  input += TrimSpace(by);
  // The zero byte marks where a field ends; without it "ab" with target "c" and "a" with target
  // "bc" would hash the same input.
  input += '\0';
  for (const std::string& t : targets) {
    input += TrimSpace(t);
    input += '\0';
  }
  const Sha256Digest digest = Sha256(input);
  // Rounds down to whole seconds, so starts within the same second print the same time part.
  const std::time_t secs =
      std::chrono::floor<std::chrono::seconds>(started).time_since_epoch().count();
  return fmt::format("{:%Y%m%dT%H%M%SZ}-{}", fmt::gmtime(secs),
                     HexEncode(std::span<const uint8_t>(digest.data(), 4)));
}

int RunPackFormat(const std::vector<int>& formats) {
  for (int f : formats) {
    if (f != 0) return f;
  }
  return 0;
}

FileRun FileRunOf(std::string_view job, std::string_view id, int requested,
                  const std::vector<FileResult>& results) {
  FileRun run{std::string(job), std::string(id), 0, requested, {}};
  std::vector<int> formats;
  for (const FileResult& r : results) {
    // Copies only the FileRoot part, the four counts; the root's format is collected separately in
    // the next step.
    run.Roots.push_back(r);
    formats.push_back(r.PackFormat);
  }
  run.PackFormat = RunPackFormat(formats);
  return run;
}

std::string PackFormatWarning(std::string_view job, int requested, int effective) {
  if (requested != 2 || effective != 1) return "";
  const std::string_view name = TrimSpace(job);
  const std::string subject = name.empty() ? "this file run" : "file job " + Quote(name);
  return subject +
         " asks for pack format 2 but its pack is format 1 and keeps that format; block dedup and "
         "compression are off for this job until it starts a new pack";
}

uint64_t Bytes(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

}  // namespace vellbrim::runsummary
