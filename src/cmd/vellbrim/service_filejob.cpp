#include "cmd/vellbrim/service_filejob.h"

#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "cmd/vellbrim/live_reporter.h"
#include "core/files.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "dirbackup/layout.h"
#include "platform/winpath.h"

namespace vellbrim::cli {

std::string fileRunsPath(const std::string& cfgPath) {
  return platform::JoinPath(platform::AbsoluteFolder(cfgPath), "file_runs.json");
}

std::vector<live::FileRun> loadFileRuns(const std::string& cfgPath) {
  auto host = platform::HostFile(fileRunsPath(cfgPath));
  if (!host) return {};
  std::error_code ec;
  const auto size = std::filesystem::file_size(*host, ec);
  if (ec || size > fileRunsMaxBytes) return {};
  auto text = ReadFile(*host);
  if (!text || text->size() > fileRunsMaxBytes) return {};
  auto doc = ParseJson(*text);
  if (!doc || !doc->is_array()) return {};
  std::vector<live::FileRun> runs;
  for (const nlohmann::json& e : *doc) {
    auto r = live::DecodeFileRun(e);
    if (!r) return {};
    runs.push_back(std::move(*r));
  }
  if (runs.size() > fileRunsKeep) runs.resize(fileRunsKeep);
  return runs;
}

void recordFileRun(const std::string& cfgPath, live::FileRun run, const Logger& log) {
  if (run.At == Clock::time_point{}) run.At = Now();
  std::vector<live::FileRun> runs = loadFileRuns(cfgPath);
  runs.insert(runs.begin(), std::move(run));
  if (runs.size() > fileRunsKeep) runs.resize(fileRunsKeep);

  JsonWriter w(true);
  w.BeginArray();
  for (const live::FileRun& r : runs) r.WriteJson(w);
  w.EndArray();
  // Through a temporary file and a rename: a write cut short by a crash or a
  // full disk leaves the previous history whole.
  auto host = platform::HostFile(fileRunsPath(cfgPath));
  Error err = host ? WriteFileAtomic(*host, w.str(), 0644) : host.error();
  if (err) log.Warn("could not save the file run history", {{"err", err}});

  if (auto rep = liveReporter.load()) rep->SetFileRuns(std::move(runs));
}

void recordFileVolumes(const std::vector<agent::FileBackupResult>& results) {
  auto rep = liveReporter.load();
  if (!rep) return;
  std::vector<live::FileVolume> vols;
  std::set<std::string> seen;
  for (const agent::FileBackupResult& r : results) {
    if (r.Volume.empty() || !seen.insert(r.Volume).second) continue;
    vols.push_back({.Volume = r.Volume, .Journal = r.Journal, .JournalMaxBytes = r.JournalMaxBytes});
  }
  if (!vols.empty()) rep->SetFileVolumes(std::move(vols));
}

std::optional<runsummary::DestinationInfo> fileRunDestination(
    const config::Config* cfg, const std::vector<std::string>& targets) {
  auto name = dirbackup::LocalDestination(targets);
  if (!name || name->empty()) {
    if (cfg == nullptr) return std::nullopt;
    return runsummary::PBSDestination(TrimSpace(cfg->PBS.Datastore));
  }
  std::string type;
  if (cfg != nullptr) {
    if (auto t = cfg->Target(*name)) type = t->Type;
  }
  return runsummary::LocalDestination(*name, type);
}

}  // namespace vellbrim::cli
