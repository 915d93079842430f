// dir-push: a directory job's pack and catalogue to the configured server.
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/common.h"
#include "cmd/vellbrim/console_destination.h"
#include "cmd/vellbrim/dirjob_text.h"
#include "config/config.h"
#include "core/context.h"
#include "core/flags.h"
#include "core/log.h"
#include "dirbackup/push.h"
#include "pbs/client.h"

namespace vellbrim::cli {

// Turns the command line into one dirbackup::Push call and prints its statistics. Usage errors and
// an unreadable size end with code 2 before the config is read; config, client and upload failures
// end with 1. The pack's destination, if the config yields one, is opened before the client and
// lends its hooks to the push. The options carry plain pointers to locals, so those must outlive
// the call.
int dirPushCommand(const Args& args) {
  FlagSet fs("dir-push");
  std::string* pack = fs.String("pack", "", "pack file to upload");
  std::string* catalog = fs.String("catalog", "", "SQLite catalogue for this pack");
  std::string* id = fs.String("id", "", "backup id inside PBS, e.g. files-fileserver01");
  std::string* type = fs.String("type", "host", "PBS backup type: host, vm or ct");
  std::string* every = fs.String("commit-every", "2G", "commit a snapshot every N bytes");
  std::string* config_path = fs.String("config", config::DefaultConfigPath(),
                                       "agent config (holds the PBS credentials)");
  if (Error err = parseFlagsOnly(fs, args, "use -pack <file>")) return flagExitCode(err);
  if (pack->empty() || catalog->empty() || id->empty()) {
    std::cerr << "usage: vellbrim dir-push -pack <file> -catalog <file> -id <backup-id> "
                 "[-commit-every 2G]\n";
    return 2;
  }
  // Parsed ahead of the config so that a mistyped size is reported as a usage error without
  // touching anything else.
  Result<int64_t> step = dirbackup::ParseSize(*every);
  if (!step) {
    fmt::print(std::cerr, "commit-every: {}\n", step.error());
    return 2;
  }
  Result<config::Config> cfg = config::LoadConfig(*config_path);
  if (!cfg) {
    fmt::print(std::cerr, "cannot read the config: {}\n", cfg.error());
    return 1;
  }
  std::optional<agent::FileDestination> dest = consoleDestination(*config_path, *pack);
  // Every way out from here closes the destination.
  struct CloseOnExit {
    // A reference, so the destructor closes dest itself; dest is declared earlier and therefore
    // still exists then.
    std::optional<agent::FileDestination>& d;
    ~CloseOnExit() {
      if (d) d->Close();
    }
  } close_dest{dest};
  // Null when there is no destination. Being declared after close_dest, this shared pointer is
  // released before Close runs.
  const std::shared_ptr<dirbackup::Dest> hooks = dest ? dest->Dest() : nullptr;
  Result<pbs::Client> client = pbs::NewClient(cfg->PBS);
  if (!client) {
    fmt::print(std::cerr, "cannot reach PBS: {}\n", client.error());
    return 1;
  }
  // Exit-code handlers get no root context: the push has its own deadline
  // and nothing else ends it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::hours(12));
  fmt::print(std::cout, "uploading {} as {}/{} to {}/{} (commit every {})\n", *pack, *type, *id,
             cfg->PBS.Server, cfg->PBS.Datastore, *every);
  // Flushed so the line is visible while the upload, which may take hours, is running.
  std::cout.flush();
  // Log lines go to stderr, which keeps stdout for the command's own text.
  const Logger log(std::make_shared<TextHandler>(StderrWriter(), Level::kInfo));
  dirbackup::PushOptions opt;
  opt.Type = *type;
  opt.ID = *id;
  opt.CommitEvery = *step;
  opt.Workers = 4;
  opt.Log = &log;
  opt.Dest = hooks.get();
  dirbackup::PushOutcome out = dirbackup::Push(ctx, *client, *pack, *catalog, opt);
  // Releases the timeout once the push has returned; the outcome is already in out, so this cannot
  // change it.
  cancel({});
  if (out.err) {
    fmt::print(std::cerr, "upload failed: {}\n", out.err);
    return 1;
  }
  const dirbackup::PushStats& st = out.stats;
  fmt::print(std::cout, "\nuploaded {} bytes in {} snapshot(s) in {}\n", st.TotalBytes,
             st.Prefixes, wholeSeconds(st.Duration));
  fmt::print(std::cout, "  resumed from {} bytes\n", st.ResumedFrom);
  fmt::print(std::cout, "  pack generation {}\n", st.Generation);
  fmt::print(std::cout, "  chunks uploaded {}, reused {}\n", st.UploadedChunk, st.ReusedChunks);
  return 0;
}

}  // namespace vellbrim::cli
