#include "agent/jobid.h"

#include <map>

#include "agent/names.h"
#include "core/gotext.h"
#include "core/text.h"
#include "dirbackup/layout.h"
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

bool StartsBackupID(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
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

std::string FilePushID(std::string_view job_id) {
  while (!job_id.empty() && !StartsBackupID(job_id.front())) job_id.remove_prefix(1);
  return job_id.empty() ? "files" : std::string(job_id);
}

Error CheckFileJobIDs(const std::vector<config::Job>& jobs) {
  // What two jobs may not share, each keyed by its kind: the id, the job
  // folder's name and the push id. The id comes first, so a clash of ids
  // is reported as one.
  std::map<std::pair<int, std::string>, const config::Job*> seen;
  for (const config::Job& job : jobs) {
    if (job.Paths.empty() || TrimSpace(job.Name).empty()) continue;
    const std::string id = FileJobID(job.Name);
    const std::string names[] = {id, dirbackup::SafeName(id), FilePushID(id)};
    for (int kind = 0; kind < 3; ++kind) {
      auto it = seen.find({kind, names[kind]});
      if (it != seen.end()) {
        return Errorf("jobs {} and {} would share the backup id {}; rename one",
                      Quote(it->second->Name), Quote(job.Name), Quote(names[kind]));
      }
    }
    for (int kind = 0; kind < 3; ++kind) seen.emplace(std::pair{kind, names[kind]}, &job);
  }
  return {};
}

}  // namespace vellbrim::agent
