// The format-2 applier: every row, block and deletion goes through one
// block writer whose transaction commits in batches; a failure loses only
// the open batch, and the unmoved cursor brings that work back next run.
#include <vector>

#include "core/clock.h"
#include "dirbackup/apply.h"
#include "dirbackup/apply_loop.h"
#include "dirbackup/security.h"
#include "dirbackup/writer.h"

namespace vellbrim::dirbackup {

ApplyResult applyChangesV2(Catalog& cat, const std::string& pack_path, const Changes& ch,
                           const Logger& log, Clock::time_point start, changePrep prep) {
  IncrementStats& st = prep.st;
  Result<std::unique_ptr<packAppender>> opened =
      setOpenAppender(ch.Dest, pack_path, &cat, ch.SealBytes, true);
  if (!opened) return {std::move(st), opened.error()};
  packAppender& app = **opened;
  Result<std::unique_ptr<blockWriter>> writer = openBlockWriter(cat, app, app.Offset());
  if (!writer) {
    (void)app.Close();
    return {std::move(st), writer.error()};
  }
  blockWriter& bw = **writer;
  std::vector<uint8_t> buf(applyBufferSize);
  int64_t next_check = spaceRecheckBytes;

  const RowDeleter del = [&bw](const std::string& key) { return bw.deleteKey(key); };
  // Through the batch, so rows written earlier in it are seen.
  const RowReader rows = [&bw]() -> execer& { return *bw.tx(); };
  const FileHandler store = [&](File f, const std::string& read) -> Error {
    captureSD(*bw.tx(), read, &f, &st.ACLMissing, &st.ACLMissingSample);
    Result<bool> copied = bw.copyFileBlocks(f.SHA256, f.Size, f.Path, f);
    if (!copied) return copied.error();
    if (*copied) {
      ++st.Reused;
      return {};
    }
    const int64_t before = bw.appended();
    ReadCount put = bw.putFileFromPath(ch.Ctx, f.Path, read, f);
    if (put.err) {
      if (Error err = readFailure(ch, prep, log, "append", f.Path, put.err)) return err;
      // Skipped: the old row would name content the file no longer has.
      (void)bw.deleteKey(f.Path);
      return {};
    }
    ++st.Rewritten;
    st.BytesAppend += bw.appended() - before;
    if (Error err = recheckSpace(ch, pack_path, prep, next_check)) return err;
    if (bw.pending() >= bw.commitEvery) return bw.commit();
    return {};
  };

  Error err = forEachListed(ch, prep, log, buf, del, rows, store);
  if (!err) err = forgetDeleted(ch, prep, del);
  if (!err) err = bw.Close();
  if (err) bw.rollback();
  st.Blocks = bw.stats;
  writer->reset();
  const Error closed = app.Close();
  if (!err) err = closed;
  if (!err) err = finishApply(cat, ch, prep, log);
  if (err) return {std::move(st), err};
  cat.recordACLIncomplete(st.ACLMissing);

  st.Elapsed = Now() - start;
  logApplied(log, prep, true);
  return {std::move(st), {}};
}

}  // namespace vellbrim::dirbackup
