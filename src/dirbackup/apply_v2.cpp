// The format-2 applier: every row, block and deletion goes through one
// block writer whose transaction commits in batches; a failure loses only
// the open batch, and the unmoved cursor brings that work back next run.
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "dirbackup/apply.h"
#include "dirbackup/apply_loop.h"
#include "dirbackup/security.h"
#include "dirbackup/space.h"
#include "dirbackup/walk.h"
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
  const FileHandler file = [&](const std::string& live, const std::string& key,
                               const std::string& read, const platform::EntryStat& info) -> Error {
    ++st.Considered;
    if (ch.OnFile) ch.OnFile(live, info.size);
    Result<FileHash> h = hashFile(ch.Ctx, read, buf);
    if (!h) return readFailure(ch, prep, log, "hash", key, h.error());
    st.BytesRead += h->bytes;
    Result<File> row = lookupKeyOn(*bw.tx(), key, true);
    if (row && row->SHA256 == h->sha256 && row->Size == h->bytes) {
      ++st.Unchanged;
      return {};
    }
    File f;
    f.Path = key;
    f.Size = h->bytes;
    f.SHA256 = h->sha256;
    f.ModTime = info.mod_time;
    f.Mode = info.Mode();
    Entry e;
    fillPlatform(e, read);
    f.FileID = e.FileID;
    captureSD(*bw.tx(), read, &f, &st.ACLMissing, &st.ACLMissingSample);
    Result<bool> copied = bw.copyFileBlocks(h->sha256, h->bytes, key, f);
    if (!copied) return copied.error();
    if (*copied) {
      ++st.Reused;
      return {};
    }
    const int64_t before = bw.appended();
    ReadCount put = bw.putFileFromPath(ch.Ctx, key, read, f);
    if (put.err) {
      if (Error err = readFailure(ch, prep, log, "append", key, put.err)) return err;
      // Skipped: the old row would name content the file no longer has.
      (void)bw.deleteKey(key);
      return {};
    }
    ++st.Rewritten;
    st.BytesAppend += bw.appended() - before;
    if (st.BytesAppend >= next_check) {
      if (Error err = preflightOn(ch.Dest, pack_path, prep.estimate - st.BytesAppend)) return err;
      next_check = st.BytesAppend + spaceRecheckBytes;
    }
    if (bw.pending() >= bw.commitEvery) return bw.commit();
    return {};
  };

  Error err = forEachListed(ch, prep, log, del, file);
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
  log.Info("applied changes",
           {{"pack_format", 2},
            {"root", prep.root},
            {"considered", st.Considered},
            {"rewritten", st.Rewritten},
            {"unchanged", st.Unchanged},
            {"deleted", st.Deleted},
            {"excluded", st.Excluded},
            {"appended_kib", st.BytesAppend / 1024},
            {"blocks_new", st.Blocks.BlocksNew},
            {"blocks_reused", st.Blocks.BlocksReused},
            {"dedup_percent", fmt::format("{:.1f}", st.Blocks.DedupPercent())},
            {"seconds", std::chrono::duration_cast<std::chrono::seconds>(st.Elapsed).count()}});
  return {std::move(st), {}};
}

}  // namespace vellbrim::dirbackup
