// snapshots, image-backup and image-restore: snapshots of the configured
// namespace and raw images in them.
#include <ctime>
#include <iostream>

#include <fmt/format.h>

#include "agent/restore.h"
#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/common.h"
#include "cmd/vellbrim/image_file.h"
#include "cmd/vellbrim/service_dates.h"
#include "core/tabwriter.h"
#include "pbs/api.h"
#include "pbs/backup_reader.h"
#include "pbs/backup_writer.h"
#include "platform/winpath.h"

namespace vellbrim::cli {
namespace {

// Lists snapshots, stores a file or device as an image in a new snapshot, and reads such an image
// back into a file. Each command registers its flags first and then calls load, which parses them
// and yields the client. A backup runs StartBackup, UploadImage and Finish, with Abort after a
// failed upload. A restore resolves the snapshot, opens a reader, checks manifest and index, and
// only then creates the output, which Publish puts in place after the last block.
std::string seconds(Duration d) {
  return fmt::format("{:.1f}", std::chrono::duration<double>(d).count());
}

}  // namespace

Error cmdSnapshots(const Context& ctx, const Args& args) {
  auto c = newCommon("snapshots");
  std::string* id = c->fs.String("id", "", "backup-id filter");
  // Set before load, which parses the arguments and can need the hint for a stray one.
  c->argumentHint = "use -id <backup-id>";
  auto client = c->load(args, false);
  if (!client) return client.error();

  auto snaps = client->ListSnapshots(ctx, "", *id);
  if (!snaps) return withListingHint(ctx, *client, snaps.error(), c->cfg->PBS);
  TabWriter tw(std::cout, 0, 4, 2, ' ');
  tw.Write("TYPE\tID\tTIME (epoch)\tTIME (local)\tSIZE GiB\tVERIFY\n");
  for (const pbs::SnapshotInfo& s : *snaps) {
    const std::string local = shortDate(Clock::from_time_t(static_cast<std::time_t>(s.BackupTime)));
    // The size is divided by 2^30, so 1610612736 bytes print as 1.5. A snapshot without a
    // verification record shows "-" instead of a state.
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t{:.1f}\t{}\n", s.BackupType, s.BackupID, s.BackupTime,
                         local, static_cast<double>(s.Size) / (1u << 30),
                         s.Verification ? s.Verification->State : "-"));
  }
  tw.Flush();
  std::cout.flush();
  // A failed write leaves its mark on the stream and may surface only at the flush, so the state
  // is tested once after it; otherwise a table cut short would count as success.
  if (!std::cout) return Error::New("write snapshot table: standard output failed");
  return {};
}

namespace {

// err of a backup run whose session was opened or being opened: the
// snapshot stays unfinished, which the user is told, and why.
Error notFinished(const Context& ctx, const Error& err, std::string_view type, std::string_view id,
                  Clock::time_point backup_time) {
  // For an interrupted run the text becomes "<err> (interrupted: the snapshot host/web/1700000000
  // was not finished)"; without a cancelled context the word is left out. err stays attached as
  // the cause, so callers can still examine it.
  return Error::WithCause(
      fmt::format("{} ({}the snapshot {}/{}/{} was not finished)", err,
                  ctx.Err() ? "interrupted: " : "", type, id, Clock::to_time_t(backup_time)),
      err);
}

// The server refuses a snapshot no newer than the group's last one; two runs
// within one second meet that, and the next second mends it.
Error withSameSecondHint(const Error& err, std::string_view type, std::string_view id) {
  // The match is on the server's exact wording. Any other error, or a different wording, comes
  // back unchanged, so only the hint can be lost and not the error.
  const pbs::APIError* api = As<pbs::APIError>(err);
  if (api == nullptr || api->Msg != "backup timestamp is older than last backup.") return err;
  return Error::WithCause(
      fmt::format("{} (a snapshot of {}/{} already exists at this second; run again a second later)",
                  err, type, id),
      err);
}

// Works on the common object of its caller, so that cmdImageBackup can log whichever of the many
// early returns ended the run.
Error imageBackup(const Context& ctx, common& c, const Args& args) {
  std::string* id = c.fs.String("id", "", "backup-id");
  std::string* type = c.fs.String("type", "host", "backup-type (host or vm)");
  std::string* archive = c.fs.String("archive", "", "archive name, e.g. disk0.img.fidx");
  std::string* file = c.fs.String("file", "", "file or device to read");
  auto client = c.load(args, true);
  if (!client) return client.error();
  if (id->empty() || archive->empty() || file->empty()) {
    return Error::New("-id, -archive and -file are required");
  }
  if (Error err = c.cfg->CheckWriteNamespace()) return err;
  // Refused before the server starts a snapshot for it.
  if (Error err = pbs::CheckImageArchiveName(*archive)) return err;

  if (Error err = refuseFolderInput(*file, "-file")) return err;
  auto host = platform::HostFile(*file);
  if (!host) return host.error();
  // The source is opened before StartBackup, so a file that cannot be read ends the command with
  // no snapshot begun on the server.
  auto src = ImageFile::Open(*host);
  if (!src) return src.error();

  // Taken once and used for both the session and the messages, so the snapshot named in an error
  // is the one that was requested.
  Clock::time_point backup_time = Now();
  auto writer = pbs::StartBackup(*client, ctx, *type, *id, backup_time, &c.log);
  if (!writer) {
    // A cancelled context already explains the failure, so the namespace and same-second hints are
    // kept for the other cases.
    if (ctx.Err()) return notFinished(ctx, writer.error(), *type, *id, backup_time);
    return withSameSecondHint(withNamespaceHint(writer.error(), c.cfg->PBS), *type, *id);
  }
  pbs::ImageOptions opts;
  opts.Workers = c.cfg->Workers;
  auto stats = (*writer)->UploadImage(ctx, *archive, **src, (*src)->size(), opts);
  if (!stats) {
    (*writer)->Abort();
    return notFinished(ctx, stats.error(), *type, *id, backup_time);
  }
  if (Error err = (*writer)->Finish(ctx)) return err;
  // The shift by 20 gives whole MiB rounded down: an upload of 1.9 MiB is logged as 1.
  c.log.Info("done", {{"chunks", stats->Chunks},
                      {"reused", stats->ReusedChunks},
                      {"uploaded", stats->UploadedChunks},
                      {"uploaded_mib", stats->UploadedBytes >> 20},
                      {"secs", seconds(stats->Duration)}});
  return {};
}

}  // namespace

Error cmdImageBackup(const Context& ctx, const Args& args) {
  auto c = newCommon("image-backup");
  Error err = imageBackup(ctx, *c, args);
  c->logFailure(err);
  return err;
}

Error cmdImageRestore(const Context& ctx, const Args& args) {
  auto c = newCommon("image-restore");
  std::string* id = c->fs.String("id", "", "backup-id");
  std::string* type = c->fs.String("type", "host", "backup-type");
  int64_t* time = c->fs.Int64("time", 0, "snapshot time (epoch); default latest");
  std::string* archive = c->fs.String("archive", "", "archive name");
  std::string* file = c->fs.String("file", "", "output file (must not exist)");
  auto client = c->load(args, false);
  if (!client) return client.error();
  if (id->empty() || archive->empty() || file->empty()) {
    return Error::New("-id, -archive and -file are required");
  }
  if (Error err = refuseFolderOutput(*file, "-file")) return err;

  auto ref = agent::ResolveSnapshot(ctx, *client, *type, *id, *time);
  if (!ref) return ref.error();
  auto reader = pbs::StartRead(*client, ctx, *ref, &c->log);
  if (!reader) return reader.error();
  struct CloseReader {
    pbs::BackupReader* r;
    // Runs on each return below. Locals are destroyed in reverse order, so the output goes first,
    // then the reader is closed, and only then is the object behind r freed.
    ~CloseReader() { r->Close(); }
  } close_reader{reader->get()};

  auto manifest = (*reader)->Manifest(ctx);
  if (!manifest) return manifest.error();
  // Called only to fail early when the manifest does not give a size for the archive; the number
  // itself is dropped, and the size used below comes from the index.
  if (auto listed = manifest->ImageSize(*archive); !listed) return listed.error();
  // The index is checked against the manifest before the output exists.
  auto index = (*reader)->Index(ctx, *archive);
  if (!index) return index.error();
  const uint64_t size = index->Size;

  auto host = platform::HostFile(*file);
  if (!host) return host.error();
  auto out = RestoreOutput::Create(*host, size);
  if (!out) return out.error();

  Clock::time_point start = Now();
  if (Error err = (*reader)->RestoreImage(ctx, *index, **out, true, c->cfg->Workers)) {
    // The output is published only whole: a stop leaves nothing at -file.
    if (ctx.Err()) {
      return Error::WithCause(
          fmt::format("interrupted: {}; nothing was written to {}", err, *file), err);
    }
    return err;
  }
  // The step that makes the file appear at -file. It must follow a RestoreImage without error; the
  // returns above skip it.
  if (Error err = (*out)->Publish()) return err;
  c->log.Info("restored",
              {{"file", *file}, {"bytes", size}, {"secs", seconds(Now() - start)}});
  return {};
}

}  // namespace vellbrim::cli
