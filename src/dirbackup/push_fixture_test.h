// What the push tests read back from a group, and a second writer of the
// same group: the pack image of a snapshot, the generation it records, and
// a session holding another image that the test commits when it chooses.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "dirbackup/push.h"
#include "pbs/backup_reader.h"
#include "pbs/backup_writer.h"
#include "pbs/fixed_index.h"

namespace vellbrim::dirbackup {

// The pack image (or another image) of host/id at time, read back chunk by
// chunk.
inline Result<std::string> PushedImage(const pbs::Client& c, const std::string& id, int64_t time,
                                       const std::string& archive = kPushArchive) {
  const Context bg = Context::Background();
  auto r = pbs::StartRead(c, bg, {"host", id, time});
  if (!r) return Fail(r.error());
  auto raw = (*r)->DownloadFile(bg, archive);
  if (!raw) return Fail(raw.error());
  auto idx = pbs::ParseFixedIndex(*raw);
  if (!idx) return Fail(idx.error());
  std::string out;
  for (const pbs::Digest& d : idx->Digests) {
    auto chunk = (*r)->Chunk(bg, d);
    if (!chunk) return Fail(chunk.error());
    out += *chunk;
  }
  out.resize(idx->Size);
  return out;
}

// Every committed snapshot of host/id whose record names generation gen
// holds an image equal to the first bytes of pack; their count.
inline int ExpectImagesOfThePack(const pbs::Client& c, const std::string& id,
                                 const std::string& pack, const std::string& gen) {
  const Context bg = Context::Background();
  auto snaps = c.ListSnapshots(bg, "host", id);
  EXPECT_TRUE(snaps);
  if (!snaps) return 0;
  int n = 0;
  for (const pbs::SnapshotInfo& s : *snaps) {
    if (!s.Finished()) continue;
    auto r = pbs::StartRead(c, bg, {"host", id, s.BackupTime});
    if (!r) continue;
    auto rec = (*r)->Blob(bg, kPackGenerationBlob);
    if (!rec || nlohmann::json::parse(*rec)["generation"] != gen) continue;
    auto img = PushedImage(c, id, s.BackupTime);
    EXPECT_TRUE(img) << img.error().Message();
    if (!img) continue;
    EXPECT_LE(img->size(), pack.size()) << s.BackupTime;
    EXPECT_TRUE(*img == pack.substr(0, img->size()))
        << "snapshot " << s.BackupTime << " of " << img->size() << " bytes holds other bytes";
    ++n;
  }
  return n;
}

// Another writer's session on host/id at time t, holding an image of bytes
// and the record of generation gen, left open for the test to commit.
inline std::unique_ptr<pbs::BackupWriter> OpenOtherWriter(const pbs::Client& c,
                                                          const std::string& id, int64_t t,
                                                          const std::string& bytes,
                                                          const std::string& gen) {
  const Context bg = Context::Background();
  auto w = pbs::StartBackup(c, bg, "host", id, Clock::time_point(std::chrono::seconds(t)));
  EXPECT_TRUE(w) << w.error().Message();
  if (!w) return nullptr;
  class Bytes final : public ImageSource {
   public:
    explicit Bytes(const std::string& b) : b_(b) {}
    ReadAtResult ReadAt(std::span<uint8_t> buf, uint64_t off) override {
      const size_t n = off >= b_.size() ? 0 : std::min<uint64_t>(buf.size(), b_.size() - off);
      std::copy_n(b_.data() + off, n, buf.data());
      return {n, n < buf.size() ? ErrEndOfData : Error()};
    }

   private:
    const std::string& b_;
  } src(bytes);
  EXPECT_TRUE((*w)->UploadImage(bg, kPushArchive, src, bytes.size(), {}));
  EXPECT_FALSE((*w)->UploadBlob(bg, kPackGenerationBlob,
                                packGenerationRecord(gen, kPushArchive,
                                                     static_cast<int64_t>(bytes.size()))));
  return std::move(*w);
}

}  // namespace vellbrim::dirbackup
