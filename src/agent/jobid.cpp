#include "agent/jobid.h"

#include <map>

#include "agent/names.h"
#include "core/gotext.h"
#include "core/text.h"
#include "platform/unicode.h"

namespace vellbrim::agent {
namespace {

bool Kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
}

std::string_view TrimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string FileJobID(std::string_view job_name) {
  // Letters outside a-z (every byte of a multi-byte character among them)
  // join a run of others.
  std::string id = dashRuns(platform::ToLower(job_name), Kept);
  std::string out(TrimDashes(id));
  if (out.empty()) return "files";
  if (out.size() > kMaxJobIDLength) out = std::string(TrimDashes(std::string_view(out).substr(0, kMaxJobIDLength)));
  return out;
}

Error CheckFileJobIDs(const std::vector<config::Job>& jobs) {
  std::map<std::string, const config::Job*> seen;
  for (const config::Job& job : jobs) {
    if (job.Paths.empty() || TrimSpace(job.Name).empty()) continue;
    const std::string id = FileJobID(job.Name);
    auto [it, added] = seen.emplace(id, &job);
    if (!added) {
      return Errorf("jobs {} and {} would share the backup id {}; rename one",
                    Quote(it->second->Name), Quote(job.Name), Quote(id));
    }
  }
  return {};
}

}  // namespace vellbrim::agent
