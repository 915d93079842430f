// pack-split: a directory job's single pack file divided in place into
// sealed segments, on the job's destination, with the file server copying
// the bytes where it can.
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "agent/destination.h"
#include "agent/job_schedule.h"
#include "agent/jobid.h"
#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/common.h"
#include "cmd/vellbrim/console_destination.h"
#include "cmd/vellbrim/smb_copychunk.h"
#include "config/config.h"
#include "core/flags.h"
#include "core/gotext.h"
#include "core/log.h"
#include "core/text.h"
#include "dirbackup/layout.h"
#include "dirbackup/space.h"
#include "dirbackup/split.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::cli {
namespace {

constexpr char kUsage[] = "usage: vellbrim pack-split -job <id> [-seal-gib N] [-no-server-copy]\n";
constexpr char kSampleDir[] = "\\\\fileserver\\backups\\dirjobs\\team-docs";

// dir\dirjobs\<id>\tree.db; an empty id drops out.
std::string WorkingCatalogue(const std::string& dir, const std::string& id) {
  std::string p = platform::JoinPath(dir, dirbackup::kDirJobsFolder);
  if (!id.empty()) p = platform::JoinPath(p, id);
  return platform::JoinPath(p, dirbackup::kCatalogueFileName);
}

// Where the split works: the pack, the catalogue, the seal and the
// destination it reaches them through.
struct Target {
  // Set by packSplitCommand from -dir, or by JobTarget from the job's destination. Split expects
  // it to be filled in.
  std::string pack;
  // Empty until resolved: a path from -catalog is kept, otherwise WorkingCatalogue fills it in.
  std::string catalog;
  // Zero means that no size was given. JobTarget then takes the job's figure, but with -dir no job
  // is looked up and the zero reaches Split.
  int seal_gib = 0;
  // An open session that packSplitCommand has to close. When it is empty, Split passes null hooks
  // and works on the paths without a session.
  std::optional<agent::FileDestination> dest;
};

// The target of a configured file job; the exit code when there is none.
std::variant<Target, int> JobTarget(const config::Config& cfg, const std::string& id,
                                    Target t) {
  const config::Job* job = nullptr;
  // The first job in config order that matches wins. Jobs without Paths are no file jobs and have
  // no pack to split, so they are skipped even if the name fits.
  for (const config::Job& j : cfg.Schedule.Jobs) {
    if (j.Paths.empty()) continue;
    if (platform::EqualFold(agent::FileJobID(j.Name), id) || platform::EqualFold(j.Name, id)) {
      job = &j;
      break;
    }
  }
  if (job == nullptr) {
    fmt::print(std::cerr, "this host has no file job with the id {}\n", Quote(id));
    return 1;
  }
  Result<std::string> name = dirbackup::LocalDestination(agent::Targets(*job));
  if (!name) {
    fmt::print(std::cerr, "{}\n", name.error());
    return 1;
  }
  if (name->empty()) {
    fmt::print(std::cerr,
               "job {} keeps its pack on PBS only, so there is no local pack to split\n",
               Quote(id));
    return 1;
  }
  Result<agent::FileDestination> dest = agent::OpenFileDestination(cfg, *name);
  if (!dest) {
    fmt::print(std::cerr, "{}\n", dest.error());
    return 1;
  }
  t.pack = dirbackup::PackPath(dirbackup::JobDir(dest->Root, id));
  // What the operator gave on the command line takes precedence here and on the next line; the
  // config only fills the gaps.
  if (t.catalog.empty()) t.catalog = WorkingCatalogue(cfg.DataDir, id);
  if (t.seal_gib == 0) t.seal_gib = job->SealGiB;
  // The session moves into the target still open. From here on the caller is responsible for
  // closing it, and no return with an exit code lies after this point.
  t.dest = std::move(*dest);
  return t;
}

// Prints a progress line when every has passed since the last one (or the
// start); every call with 0.
dirbackup::SplitProgressFunc Progress(Duration every) {
  auto last = std::make_shared<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::now());
  return [every, last](int64_t moved, int64_t left, int segments) {
    const auto now = std::chrono::steady_clock::now();
    // An interval of 0 lets every call through, because a steady clock never runs backwards and
    // the elapsed time is never below zero.
    if (now - *last < every) return;
    *last = now;
    fmt::print(std::cout, "  moved {}, {} left, {} segments\n", dirbackup::HumanBytes(moved),
               dirbackup::HumanBytes(left), segments);
    std::cout.flush();
  };
}

int Split(const Context& ctx, Target& t, bool server_copy, Duration every) {
  // Looked up before SplitPack is called, so a missing catalogue ends the command with the pack
  // untouched.
  if (Result<dirbackup::FileInfo> st = dirbackup::StatPath(nullptr, t.catalog); !st) {
    fmt::print(std::cerr, "cannot read the job's catalogue {}: {}\n", t.catalog, st.error());
    return 1;
  }
  const Logger log(std::make_shared<TextHandler>(StderrWriter(), Level::kInfo));
  // Keeps the hooks alive for the whole split, as opt.Dest below is only a raw pointer to them.
  const std::shared_ptr<dirbackup::Dest> hooks = t.dest ? t.dest->Dest() : nullptr;
  dirbackup::SplitOptions opt;
  // The cast comes before the shift because 4 GiB, 4294967296 bytes, no longer fits a 32-bit int.
  // Zero and negative figures both become 0, which means no size was asked for.
  opt.SealBytes = t.seal_gib > 0 ? int64_t{t.seal_gib} << 30 : 0;
  opt.Ctx = ctx;
  opt.Log = &log;
  opt.Progress = Progress(every);
  opt.Dest = hooks.get();
  // Left unset with -no-server-copy, so SplitPack has no server copy function to call and has to
  // move the bytes itself.
  if (server_copy) opt.ServerCopy = smbCopyChunk;
  fmt::print(std::cout, "splitting {}\n", t.pack);
  std::cout.flush();
  dirbackup::SplitOutcome out = dirbackup::SplitPack(t.pack, t.catalog, opt);
  if (out.err) {
    fmt::print(std::cerr, "split failed: {}\n", out.err);
    return 1;
  }
  const dirbackup::SplitStats& s = out.stats;
  // A pack that is already divided ends with code 0, so the command can be repeated without a
  // script seeing an error.
  if (s.AlreadySplit) {
    fmt::print(std::cout, "the pack is already divided into {} segment(s); nothing to do\n",
               s.Segments);
    return 0;
  }
  const auto secs = std::chrono::round<std::chrono::seconds>(s.Duration);
  fmt::print(std::cout, "split {} into {} segment(s) in {}: moved {} of {}, {} copied by the server\n",
             dirbackup::HumanBytes(s.Total), s.Segments, FormatDuration(secs),
             dirbackup::HumanBytes(s.Moved), dirbackup::HumanBytes(s.Total), s.ServerCopied);
  return 0;
}

}  // namespace

int packSplitCommand(const Context& ctx, const Args& args) {
  const std::string config_default = config::DefaultConfigPath();
  FlagSet fs("pack-split");
  std::string* config_path = fs.String("config", config_default, "config file");
  std::string* job =
      fs.String("job", "", "the file job's backup id (its folder name under dirjobs)");
  std::string* dir = fs.String(
      "dir", "", std::string("the job directory on its destination, for example ") + kSampleDir);
  // The path in this help text is only an illustration, built from the default config's folder and
  // a literal "<id>". The path really used comes from the DataDir of the config that was loaded.
  std::string* catalog = fs.String(
      "catalog", "",
      "the job's working catalogue (default: " +
          WorkingCatalogue(platform::AbsoluteFolder(config_default), "<id>") + ")");
  int* seal_gib = fs.Int("seal-gib", 0, "segment size in GiB (0 means the job's own figure, or 10)");
  bool* no_server_copy = fs.Bool("no-server-copy", false,
                                 "read and write the bytes instead of asking the server to copy "
                                 "them");
  Duration* every = fs.DurationFlag("progress", std::chrono::seconds(10), "how often to print progress");
  if (Error err = parseFlagsOnly(fs, args, "use -job <id>")) return flagExitCode(err);
  if (job->empty() && dir->empty()) {
    std::cerr << kUsage;
    return 2;
  }
  Result<config::Config> cfg = config::LoadConfig(*config_path);
  if (!cfg) {
    fmt::print(std::cerr, "cannot read the config: {}\n", cfg.error());
    return 1;
  }
  const std::string id(TrimSpace(*job));
  Target t{.pack = {},
           .catalog = std::string(TrimSpace(*catalog)),
           .seal_gib = *seal_gib,
           .dest = std::nullopt};
  // -dir wins when both flags are given: it alone decides where the pack is, and -job then only
  // names the folder of the default catalogue.
  if (!TrimSpace(*dir).empty()) {
    const std::string clean = platform::Clean(TrimSpace(*dir));
    t.pack = platform::JoinPath(clean, dirbackup::kPackFileName);
    if (t.catalog.empty()) t.catalog = WorkingCatalogue(cfg->DataDir, id);
    t.dest = consoleDestination(*config_path, clean);
  } else {
    // The target is moved in and comes back completed, or an exit code comes back in its place.
    // Until the assignment two lines down, t is moved-from and must not be read.
    std::variant<Target, int> found = JobTarget(*cfg, id, std::move(t));
    if (const int* code = std::get_if<int>(&found)) return *code;
    t = std::move(std::get<Target>(found));
  }
  const int code = Split(ctx, t, !*no_server_copy, *every);
  if (t.dest) t.dest->Close();
  return code;
}

}  // namespace vellbrim::cli
