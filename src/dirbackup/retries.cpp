#include "dirbackup/retries.h"

#include <algorithm>

#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

// No root, drive, share or stream, and no element that climbs.
bool PlainRelative(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.front() == '\\') return false;
  if (p.find(':') != std::string_view::npos || p.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string pendingRetriesKey(int64_t idx) {
  return std::string(kMetaRetryPendingPrefix) + std::to_string(idx);
}

Error recordPendingRetries(Catalog& cat, int64_t idx, std::string_view root,
                           const std::vector<std::string>& skipped, const Logger* log) {
  const std::string key = pendingRetriesKey(idx);
  if (!skipped.empty()) {
    const size_t n = std::min(skipped.size(), static_cast<size_t>(maxPendingRetries));
    JsonWriter w;
    w.BeginArray();
    for (size_t i = 0; i < n; ++i) w.String(skipped[i]);
    w.EndArray();
    if (Error err = cat.setMeta(key, w.str())) return err;
    if (log != nullptr) {
      log->Warn(
          "files this run could not read are recorded in the catalogue and will be tried again "
          "next run, whatever the change journal says",
          {{"root", root}, {"skipped", skipped.size()}, {"recorded", n}});
    }
    return {};
  }
  Result<std::string> old = cat.Meta(key);
  if (!old || TrimSpace(*old).empty()) return {};
  if (Error err = cat.setMeta(key, "")) return err;
  if (log != nullptr) {
    log->Info(
        "every file this directory skipped before has now been read, so nothing is left to "
        "retry",
        {{"root", root}});
  }
  return {};
}

Result<std::vector<std::string>> pendingRetries(Catalog& cat, int64_t idx, std::string_view root) {
  std::vector<std::string> out;
  Result<std::string> text = cat.Meta(pendingRetriesKey(idx));
  if (!text || TrimSpace(*text).empty()) return out;
  auto unreadable = [&](const Error& cause) {
    return Fail(
        cause.Wrapf("the list of files the last run could not read for {} is not readable", root));
  };
  Result<nlohmann::json> doc = ParseJson(*text);
  if (!doc) return unreadable(doc.error());
  if (!doc->is_array()) return unreadable(Error::New("it is not a list of paths"));
  int taken = 0;
  for (const nlohmann::json& v : *doc) {
    Result<std::string> rel = JsonString(v);
    if (!rel) return unreadable(rel.error());
    if (taken == maxPendingRetries) break;
    ++taken;
    if (TrimSpace(*rel).empty()) continue;
    if (!PlainRelative(*rel)) {
      Logger::Default().Warn(
          "a file the last run could not read is recorded under a name that leaves its directory, "
          "so it is not tried again",
          {{"root", root}, {"path", *rel}});
      continue;
    }
    std::string native = *rel;
    std::replace(native.begin(), native.end(), '/', '\\');
    out.push_back(platform::Join({root, native}));
  }
  return out;
}

}  // namespace vellbrim::dirbackup
