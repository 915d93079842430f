// The format-1 applier: each changed file is appended whole at the pack's
// end, its bytes synced before its row, and each row commits on its own.
#include <vector>

#include "core/clock.h"
#include "dirbackup/apply.h"
#include "dirbackup/apply_loop.h"
#include "dirbackup/security.h"
#include "dirbackup/space.h"
#include "dirbackup/walk.h"
#include "dirbackup/writer.h"

namespace vellbrim::dirbackup {
namespace {

// A row of key for the file examined as st at read.
File RowFor(const std::string& key, const std::string& read, const platform::EntryStat& st) {
  File f;
  f.Path = key;
  f.ModTime = st.mod_time;
  f.Mode = st.Mode();
  Entry e;
  fillPlatform(e, read);
  f.FileID = e.FileID;
  return f;
}

}  // namespace

ApplyResult applyChangesV1(Catalog& cat, const std::string& pack_path, const Changes& ch,
                           const Logger& log, Clock::time_point start, changePrep prep) {
  IncrementStats& st = prep.st;
  Result<std::unique_ptr<packAppender>> opened =
      setOpenAppender(ch.Dest, pack_path, &cat, ch.SealBytes, true);
  if (!opened) return {std::move(st), opened.error()};
  packAppender& app = **opened;
  std::vector<uint8_t> buf(applyBufferSize);
  int64_t next_check = spaceRecheckBytes;

  const RowDeleter del = [&cat](const std::string& key) { return cat.deleteKey(key); };
  const FileHandler file = [&](const std::string& live, const std::string& key,
                               const std::string& read, const platform::EntryStat& info) -> Error {
    ++st.Considered;
    if (ch.OnFile) ch.OnFile(live, info.size);
    Result<FileHash> h = hashFile(ch.Ctx, read, buf);
    if (!h) return readFailure(ch, prep, log, "hash", key, h.error());
    st.BytesRead += h->bytes;
    Result<File> row = lookupKeyOn(*cat.db, key, false);
    if (row && row->SHA256 == h->sha256 && row->Size == h->bytes) {
      ++st.Unchanged;
      return {};
    }
    File f = RowFor(key, read, info);
    Result<Extent> ext = cat.ExtentByHash(h->sha256, h->bytes);
    if (ext && ext->found) {
      f.Size = ext->length;
      f.Offset = ext->offset;
      f.Length = ext->length;
      f.SHA256 = h->sha256;
      captureSD(*cat.db, read, &f, &st.ACLMissing, &st.ACLMissingSample);
      if (Error err = cat.Upsert(f)) return err;
      crashPoint("apply-row-committed");
      ++st.Reused;
      return {};
    }
    AppendedFile a = appendFileHashed(ch.Ctx, app, read, buf);
    if (a.err) return readFailure(ch, prep, log, "append", key, a.err);
    if (Error err = app.Sync()) return err;
    ++st.Rewritten;
    st.BytesAppend += a.bytes;
    if (st.BytesAppend >= next_check) {
      if (Error err = preflightOn(ch.Dest, pack_path, prep.estimate - st.BytesAppend)) return err;
      next_check = st.BytesAppend + spaceRecheckBytes;
    }
    f.Size = a.bytes;
    f.Offset = a.offset;
    f.Length = a.bytes;
    f.SHA256 = a.sha256;
    captureSD(*cat.db, read, &f, &st.ACLMissing, &st.ACLMissingSample);
    if (Error err = cat.Upsert(f)) return err;
    crashPoint("apply-row-committed");
    Result<bool> sealed = app.SealIfDue();
    if (!sealed) return sealed.error();
    return {};
  };

  Error err = forEachListed(ch, prep, log, del, file);
  if (!err) err = forgetDeleted(ch, prep, del);
  const Error closed = app.Close();
  if (!err) err = closed;
  if (!err) err = finishApply(cat, ch, prep, log);
  if (err) return {std::move(st), err};

  st.Elapsed = Now() - start;
  log.Info("applied changes",
           {{"root", prep.root},
            {"considered", st.Considered},
            {"rewritten", st.Rewritten},
            {"unchanged", st.Unchanged},
            {"deleted", st.Deleted},
            {"excluded", st.Excluded},
            {"appended_kib", st.BytesAppend / 1024},
            {"seconds", std::chrono::duration_cast<std::chrono::seconds>(st.Elapsed).count()}});
  return {std::move(st), {}};
}

}  // namespace vellbrim::dirbackup
