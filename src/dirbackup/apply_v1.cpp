// The format-1 applier: each changed file is appended whole at the pack's
// end, its bytes synced before its row, and each row commits on its own.
#include <vector>

#include "core/clock.h"
#include "dirbackup/apply.h"
#include "dirbackup/apply_loop.h"
#include "dirbackup/security.h"
#include "dirbackup/writer.h"

namespace vellbrim::dirbackup {

// Hands forEachListed three callbacks, which delete a row, give access to the rows and store one
// file, then passes the same delete callback to forgetDeleted. The store callback first looks for
// an extent with the file's hash and size and points the row at it, so equal content is not
// appended twice. The counters in prep.st are returned on failure too, so they show how far the
// run got.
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
  const RowReader rows = [&cat]() -> execer& { return *cat.db; };
  const FileHandler store = [&](File f, const std::string& read) -> Error {
    Result<Extent> ext = cat.ExtentByHash(f.SHA256, f.Size);
    if (ext && ext->found) {
      f.Size = ext->length;
      f.Offset = ext->offset;
      f.Length = ext->length;
      captureSD(*cat.db, read, &f, &st.ACLMissing, &st.ACLMissingSample);
      if (Error err = cat.Upsert(f)) return err;
      crashPoint("apply-row-committed");
      ++st.Reused;
      return {};
    }
    AppendedFile a = appendFileHashed(ch.Ctx, app, read, buf);
    if (a.err) return readFailure(ch, prep, log, "append", f.Path, a.err);
    if (Error err = app.Sync()) return err;
    ++st.Rewritten;
    st.BytesAppend += a.bytes;
    if (Error err = recheckSpace(ch, pack_path, prep, next_check)) return err;
    // Size, offset, length and hash come from the append itself, replacing the values f arrived
    // with, so the row describes the bytes now in the pack even if the file changed after it was
    // listed.
    f.Size = a.bytes;
    f.Offset = a.offset;
    f.Length = a.bytes;
    f.SHA256 = a.sha256;
    captureSD(*cat.db, read, &f, &st.ACLMissing, &st.ACLMissingSample);
    if (Error err = cat.Upsert(f)) return err;
    crashPoint("apply-row-committed");
    Result<bool> sealed = app.SealIfDue();
    return sealed ? Error() : sealed.error();
  };

  Error err = forEachListed(ch, prep, log, buf, del, rows, store);
  if (!err) err = forgetDeleted(ch, prep, del);
  // Close runs after a failure as well; its own error is reported only when nothing failed before
  // it, and finishApply needs both to have succeeded.
  const Error closed = app.Close();
  if (!err) err = closed;
  if (!err) err = finishApply(cat, ch, prep, log);
  if (err) return {std::move(st), err};

  st.Elapsed = Now() - start;
  logApplied(log, prep, false);
  return {std::move(st), {}};
}

}  // namespace vellbrim::dirbackup
