// restore: a VM from a VM snapshot of the configured namespace.
#include "agent/restore.h"
#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/common.h"

namespace vellbrim::cli {
namespace {

// Kept apart from cmdRestore so that each early return here ends in the one logFailure call there.
// The flags are registered on c.fs first, then c.load gets the arguments, and only after that are
// the flag values and c.cfg read.
Error restore(const Context& ctx, common& c, const Args& args) {
  agent::RestoreOptions o;
  std::string* id = c.fs.String("id", "", "backup-id (see 'snapshots')");
  int64_t* time = c.fs.Int64("time", 0, "snapshot time (epoch); default latest");
  std::string* dest = c.fs.String("dest", "", "destination folder");
  std::string* name = c.fs.String("name", "", "new VM name");
  bool* reg = c.fs.Bool("register", false, "create the VM in Hyper-V (powered off)");
  bool* keep_mac =
      c.fs.Bool("keep-mac", false, "keep static MAC addresses (only if the original VM is gone)");
  bool* connect = c.fs.Bool("connect", false,
                            "connect NICs to their original switch (default: disconnected)");
  c.argumentHint = "use -id <backup-id>";
  auto client = c.load(args, true);
  if (!client) return client.error();
  // Can only be checked once load has filled the flags, so an error from load is reported ahead of
  // a missing -id or -dest.
  if (id->empty() || dest->empty()) return Error::New("-id and -dest are required");

  o.BackupID = *id;
  o.BackupTime = *time;
  o.DestDir = *dest;
  o.NewName = *name;
  o.Register = *reg;
  o.KeepMAC = *keep_mac;
  o.Connect = *connect;
  // The worker count comes from the config; this command has no flag for it.
  o.Workers = c.cfg->Workers;
  return agent::RestoreVM(ctx, *client, o, c.log);
}

}  // namespace

Error cmdRestore(const Context& ctx, const Args& args) {
  auto c = newCommon("restore");
  Error err = restore(ctx, *c, args);
  c->logFailure(err);
  return err;
}

}  // namespace vellbrim::cli
