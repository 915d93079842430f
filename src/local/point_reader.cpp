/*
 * Rebuilds an earlier generation of a disk from its newest image and the rollback files above it.
 * rollbackChain picks and checks those files, SizeOf and Disk::PointReader build on its result,
 * and the reader then serves ReadAt block by block through readPiece. The lowest file that saved a
 * block wins, because it holds the bytes as they stood before the first later change; blocks in no
 * file come from the newest map and image.
 */
#include "local/point_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/block_image.h"
#include "local/disk.h"
#include "local/store_files.h"
#include "local/store_format.h"

namespace vellbrim::local {

// The checks below rely on rbFiles giving ascending generations. For generation 1 of a disk at 3
// the chain is files 2 and 3; for the newest it is empty.
Result<std::vector<rbFile>> Disk::rollbackChain(uint64_t gen) {
  const uint64_t newest = meta_.Generation;
  if (gen > newest) return Fail(Errorf("local: generation {} is newer than {}", gen, newest));
  if (gen < meta_.OldestGeneration) {
    return Fail(Errorf("local: generation {} was pruned; the oldest restorable is {}", gen,
                       meta_.OldestGeneration));
  }
  std::vector<rbFile> chain;
  if (gen == newest) return chain;
  Result<std::vector<std::string>> names = t_->List(dir_);
  if (!names) return Fail(names.error());
  // Exactly one file for each generation above gen up to the newest: a
  // missing one would let newer bytes stand in for the blocks it saved.
  uint64_t next = gen + 1;
  for (rbFile& f : rbFiles(*names)) {
    // Files outside the range do not matter here, including one that a failed write left above the
    // newest.
    if (f.Generation <= gen || f.Generation > newest) continue;
    if (f.Generation != next) {
      return Fail(corrupt(f.Generation < next
                              ? fmt::format("two rollback files for generation {}", f.Generation)
                              : fmt::format("the rollback file of generation {} is missing",
                                            next)));
    }
    chain.push_back(std::move(f));
    ++next;
  }
  // The loop notices a gap only when a later file follows it, so a missing newest file shows up
  // here.
  if (next != newest + 1) {
    return Fail(corrupt(fmt::format("the rollback file of generation {} is missing", next)));
  }
  return chain;
}

Result<uint64_t> Disk::SizeOf(uint64_t gen) {
  Result<std::vector<rbFile>> chain = rollbackChain(gen);
  if (!chain) return Fail(chain.error());
  if (chain->empty()) return meta_.Size;
  // The file of gen + 1 recorded the size before its write, which is the size of gen, so its
  // header is enough.
  Result<rbHead> head = readRBHead(*t_, name(chain->front().Name), chain->front().Generation);
  if (!head) return Fail(head.error());
  return head->SizeBefore;
}

Result<std::unique_ptr<PointReader>> Disk::PointReader(uint64_t gen) {
  Result<std::vector<rbFile>> chain = rollbackChain(gen);
  if (!chain) return Fail(chain.error());
  std::vector<bool> zero(m_.Recs.size());
  for (size_t i = 0; i < m_.Recs.size(); ++i) zero[i] = (m_.Recs[i].Flags & FlagZero) != 0;
  std::vector<std::unique_ptr<rbIndex>> rbs;
  uint64_t size = meta_.Size;
  for (const rbFile& f : *chain) {
    Result<std::unique_ptr<rbIndex>> rb = openRB(*t_, name(f.Name), f.Generation);
    if (!rb) return Fail(rb.error());
    // Every file above gen is committed, so each must be whole.
    if (Error e = (*rb)->CheckFinish()) return Fail(e);
    rbs.push_back(std::move(*rb));
  }
  if (!rbs.empty()) size = rbs.front()->SizeBefore;
  Result<std::unique_ptr<File>> img = t_->Open(name("current.img"));
  if (!img) return Fail(img.error());
  // The private constructor rules out make_unique, and the qualifier is needed because PointReader
  // alone names this method here.
  return std::unique_ptr<local::PointReader>(new local::PointReader(
      std::move(zero), gen, size, std::move(*img), std::move(rbs)));
}

PointReader::~PointReader() { (void)Close(); }

Error PointReader::Close() {
  if (closed_) return {};
  closed_ = true;
  for (auto& rb : rbs_) (void)rb->Close();
  return img_->Close();
}

// The piece must lie inside block k, as ReadAt cuts it. A saved block is loaded and checked whole
// even when a few bytes are wanted.
Error PointReader::readPiece(uint64_t k, uint64_t in_block, std::span<uint8_t> dst) {
  const uint64_t len = blockLen(size_, k);
  if (auto w = where_.find(k); w != where_.end()) {
    rbIndex& rb = *rbs_[w->second];
    Result<std::vector<uint8_t>> old = rb.Block(k);
    if (!old) return old.error();
    if (old->size() < len) {
      return corrupt(
          fmt::format("{} block {}: {} bytes for a block of {}", rb.Name, k, old->size(), len));
    }
    // The bytes must be those the block's own record names.
    const MapRec& rec = rb.Recs.at(k);
    if ((rec.Flags & FlagZero) ? !isZeroBlock(*old) : digestOf(*old) != rec.Digest) {
      return corrupt(
          fmt::format("{} block {}: the saved bytes do not match their record", rb.Name, k));
    }
    std::memcpy(dst.data(), old->data() + in_block, dst.size());
    return {};
  }
  // No file in the chain saved this block, so the newest map's flag holds for this generation too.
  if (k < zero_.size() && zero_[k]) {
    std::fill(dst.begin(), dst.end(), 0);
    return {};
  }
  // The count decides: meeting the end of the image is fine as long as dst was filled.
  IoResult r = img_->ReadAt(dst, static_cast<int64_t>(k * BlockSize + in_block));
  if (r.err && !Is(r.err, ErrEndOfData)) return r.err;
  if (r.n < dst.size()) {
    return corrupt(fmt::format("current.img ends inside block {} of generation {}", k, gen_));
  }
  return {};
}

IoResult PointReader::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  if (offset < 0) return {0, Error::New("local: negative offset")};
  const uint64_t off = static_cast<uint64_t>(offset);
  if (off >= size_) return {0, ErrEndOfData};
  const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - off));
  size_t done = 0;
  while (done < want) {
    const uint64_t pos = off + done;
    const uint64_t k = pos / BlockSize;
    const uint64_t in_block = pos % BlockSize;
    // A read of 4 MiB + 200 bytes that starts 100 before block 1 splits into 100 bytes, 4 MiB and
    // 100 bytes.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(want - done, BlockSize - in_block));
    // done tells the caller how many bytes were filled ahead of the failed piece.
    if (Error e = readPiece(k, in_block, buf.subspan(done, n))) return {done, e};
    done += n;
  }
  if (done < buf.size()) return {done, ErrEndOfData};
  return {done, {}};
}

}  // namespace vellbrim::local
