// One file out of a snapshot: only the chunks that hold its bytes are
// fetched, and the output is published only once its content checked out.
#include <algorithm>

#include "core/encoding.h"
#include "core/gotext.h"
#include "core/hash.h"
#include "dirbackup/blockreader.h"
#include "dirbackup/packformat.h"
#include "dirbackup/push.h"
#include "dirbackup/restore_fetch.h"
#include "dirbackup/restore_fetch_chunks.h"
#include "dirbackup/restore_scratch.h"
#include "dirbackup/restore_output.h"
#include "dirbackup/space.h"

namespace vellbrim::dirbackup {
namespace {

// A format-1 row is one extent of the image: its chunks are streamed in
// order into the new file while they are hashed, so memory holds one chunk
// whatever the file's size.
FetchFileOutcome fetchFileV1(const Context& ctx, pbs::BackupReader& reader,
                             const pbs::FixedIndex& index, const File& row,
                             std::string_view path, const std::string& outPath, FetchedFile got) {
  FetchFileOutcome out{std::move(got), {}};
  FetchedFile& f = out.file;
  if (row.Offset < 0) {
    out.err = Errorf(
        "{}: this catalogue row has no extent (offset {}), so the snapshot does not hold it as a "
        "v1 pack",
        row.Path, row.Offset);
    return out;
  }
  const auto image = static_cast<int64_t>(index.Size);
  const int64_t end = addSaturating(row.Offset, row.Length);
  // Checked before any chunk is asked for and before the output is opened, so a row that points
  // outside the image costs nothing and leaves outPath alone.
  if (row.Length < 0 || end > image) {
    out.err = Errorf("{} ends at {}, beyond the {} bytes this snapshot holds", Quote(path), end,
                     image);
    return out;
  }
  const auto chunks = static_cast<int64_t>(index.Digests.size());
  // The hash is compared inside this callback, so a mismatch reaches writeRestoredFile as an error
  // of the content itself, while the old output is still in place.
  ReadCount rc = writeRestoredFile(outPath, row.Mode, [&](const ContentSink& sink) -> ReadCount {
    Sha256Hasher h;
    int64_t written = 0;
    // end is exclusive, hence end - 1. A 10 MiB file at 3 MiB ends at 13 MiB and takes chunks 0 to
    // 3. An empty row skips the loop and yields the hash of no bytes.
    for (int64_t i = row.Offset / kPackChunkSize; row.Length > 0 && i <= (end - 1) / kPackChunkSize;
         ++i) {
      if (i >= chunks) return {written, Errorf("chunk {} is missing from the index", i)};
      Result<std::string> data = reader.Chunk(ctx, index.Digests[static_cast<size_t>(i)]);
      if (!data) return {written, data.error().Wrapf("fetch chunk {}", i)};
      ++f.ChunksRead;
      const int64_t base = i * kPackChunkSize;
      // Cuts the chunk to the file's part of it. In the example above, chunk 0 gives its last 1
      // MiB, chunks 1 and 2 are taken whole, and chunk 3 gives its first 1 MiB.
      const int64_t from = std::max(row.Offset, base) - base;
      const int64_t to = std::min(end, base + kPackChunkSize) - base;
      // A chunk may hold fewer bytes than its place in the image calls for; the view below must
      // not reach past them.
      if (to > static_cast<int64_t>(data->size())) {
        return {written, Errorf("chunk {} does not cover the extent", i)};
      }
      const std::string_view part(data->data() + from, static_cast<size_t>(to - from));
      if (Error err = sink({reinterpret_cast<const uint8_t*>(part.data()), part.size()})) {
        return {written, err};
      }
      h.Update(part);
      written += to - from;
    }
    // Stored before the comparison, so a mismatch still reports the hash of what was fetched.
    f.SHA256 = HexEncode(h.Finish());
    if (f.SHA256 != row.SHA256) {
      return {written, Errorf("the fetched bytes do not match the catalogue's hash: {} != {}",
                              f.SHA256, row.SHA256)};
    }
    return {written, {}};
  });
  if (rc.err) {
    out.err = rc.err;
    return out;
  }
  f.Bytes = rc.bytes;
  return out;
}

}  // namespace

// Each step fills out.file before the next one can fail, so an error still carries the snapshot
// and path found by then. The row is looked up before the index is downloaded, so an unknown path
// ends the fetch early.
FetchFileOutcome FetchFile(const Context& ctx, const pbs::Client& client, FetchOptions opt,
                           std::string_view path, const std::string& outPath) {
  if (opt.Type.empty()) opt.Type = "host";
  if (opt.Archive.empty()) opt.Archive = kPushArchive;
  const Logger log = opt.Log ? *opt.Log : Logger::Default();
  // opt is this call's own copy, so pointing it at the local logger leaves the caller's options
  // alone; the pointer must not outlive the call.
  opt.Log = &log;
  FetchFileOutcome out;
  auto fail = [&](Error e) {
    out.err = std::move(e);
    return out;
  };

  Result<std::unique_ptr<openedSnapshot>> snap = openSnapshot(
      ctx, client, opt, kFileScratchPrefix, "restoring from a snapshot", &out.file.Snapshot);
  if (!snap) return fail(snap.error());
  openedSnapshot& fc = **snap;

  Result<File> row = fc.cat.Lookup(path);
  if (!row) {
    if (Is(row.error(), ErrNoRows)) {
      return fail(Errorf("{} is not in this snapshot's catalogue", Quote(path)));
    }
    return fail(row.error().Wrapf("look up {}", Quote(path)));
  }
  // The key comes from the row, as path may be spelled differently: D:\one\two.bin finds the row
  // 1/two.bin.
  out.file.Path = row->Path;
  Result<pbs::FixedIndex> index = fetchIndex(ctx, *fc.reader, opt.Archive, "pack index");
  if (!index) return fail(index.error());
  Result<int> format = PackFormat(fc.cat);
  if (!format) return fail(format.error());
  if (*format >= PackFormatV2) {
    return fetchFileV2(ctx, *fc.reader, *index, fc.cat, *row, outPath, out.file, log);
  }
  return fetchFileV1(ctx, *fc.reader, *index, *row, path, outPath, out.file);
}

// Plans the chunks from the file's block list, fetches them all, and only then lets restoreV2File
// write, reading through the same cache. A chunk that cannot be fetched thus ends the restore
// before the output is touched.
FetchFileOutcome fetchFileV2(const Context& ctx, pbs::BackupReader& reader,
                             const pbs::FixedIndex& index, Catalog& cat, const File& row,
                             const std::string& outPath, FetchedFile got, const Logger& log) {
  FetchFileOutcome out{std::move(got), {}};
  Result<std::vector<BlockRef>> blocks = FileBlocks(cat, row.Path);
  if (!blocks) {
    out.err = blocks.error().Wrapf("{}: read its block list", Quote(row.Path));
    return out;
  }
  const auto size = static_cast<int64_t>(index.Size);
  // Refused before any fetch: blocks past the image would only name
  // chunks the snapshot does not have.
  if (Error err = CheckPackTrusted(cat, size)) {
    out.err = err;
    return out;
  }
  pbsChunkSource src(ctx, reader, index);
  std::unique_ptr<chunkReaderAt> pack = newChunkReaderAt(src, size);
  std::vector<ByteRange> spans;
  for (const BlockRef& b : *blocks) {
    if (b.StoredLen > 0) spans.push_back({b.Offset, b.StoredLen});
  }
  const std::vector<ChunkRange> plan = ChunkRanges(std::move(spans), kPackChunkSize);
  // The cache keeps eight chunks, so a longer plan loses its first ones again here and the restore
  // fetches them a second time.
  Error err = pack->Prefetch(plan);
  out.file.ChunksRead = pack->Fetched;
  if (err) {
    out.err = err.Wrapf("{}: fetch its blocks from the snapshot", Quote(row.Path));
    return out;
  }
  int64_t planned = 0;
  // Both ends of a range are included: {0, 3} counts as four chunks.
  for (const ChunkRange& r : plan) planned += r.Last - r.First + 1;
  log.Info("restoring one v2 file from a snapshot", {{"path", row.Path},
                                                     {"blocks", blocks->size()},
                                                     {"chunks", planned},
                                                     {"of", src.Chunks()},
                                                     {"pack_bytes", size}});
  ReadCount rc = restoreV2File(*pack, cat, row, outPath);
  // Taken again because the restore may have fetched evicted chunks anew, which makes this count
  // exceed the planned one.
  out.file.ChunksRead = pack->Fetched;
  if (rc.err) {
    out.err = rc.err;
    return out;
  }
  out.file.Bytes = rc.bytes;
  out.file.SHA256 = row.SHA256;
  return out;
}

}  // namespace vellbrim::dirbackup
