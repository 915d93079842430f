/*
 * Runs image restores against the fake PBS server and compares the bytes, the progress counts and
 * the requests made. The fixture uploads one snapshot with two images, then clears the call log,
 * so the tests count the requests of the restore alone. Later tests damage a chunk, swap or remove
 * files in the server's directory, make a thread fail to start or cancel midway, and check both
 * the error and how far the restore got.
 */
#include "pbs/restore_image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "pbs/api.h"
#include "pbs/backup_reader.h"
#include "pbs/backup_writer.h"
#include "pbs/blob.h"
#include "core/thread_start_test.h"
#include "pbs/fake_session_test.h"
#include "testing/support/data.h"

namespace vellbrim::pbs {
namespace {

using testing::At;
using testing::FakePbs;
using testing::kBlock;
using testing::kTime;
using testing::MemImage;
using testsupport::RandomBytes;

const SnapshotRef kRef{"vm", "100", kTime};

class RestoreTest : public ::testing::Test {
 protected:
  // Random block, zero block, random block, short zero tail, short data tail
  // in a second image.
  void SetUp() override {
    image_ = RandomBytes(kBlock, 1) + std::string(kBlock, '\0') + RandomBytes(kBlock, 2) +
             std::string(77, '\0');
    // One byte more than a block gives two chunks, the second a single byte long.
    tail_image_ = RandomBytes(kBlock + 1, 3);
    auto w = StartBackup(client_, Context::Background(), "vm", "100", At(kTime));
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    for (auto [name, data] :
         {std::pair{"a.img.fidx", &image_}, std::pair{"b.img.fidx", &tail_image_}}) {
      MemImage src(*data);
      auto st = (*w)->UploadImage(Context::Background(), name, src, data->size(), {});
      ASSERT_TRUE(st.has_value()) << st.error().Message();
    }
    ASSERT_TRUE((*w)->Finish(Context::Background()).ok());
    // Drops the requests of the upload, which the tests must not count.
    fake_.calls().Clear();
  }

  // Returns null after recording the failure, so callers assert on the pointer before they use it.
  std::unique_ptr<BackupReader> Open() {
    auto r = StartRead(client_, Context::Background(), kRef);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? std::move(*r) : nullptr;
  }

  // A set, so a chunk that is requested twice appears once.
  std::set<std::string> RequestedChunks() {
    std::set<std::string> out;
    for (const auto& c : fake_.calls().Calls("/chunk")) out.insert(c.Param("digest"));
    return out;
  }

  FakePbs fake_;
  // Must be declared after fake_, whose method makes it: members are initialised in the order of
  // declaration.
  Client client_ = fake_.NewTestClient();
  std::string image_;
  std::string tail_image_;
};

TEST_F(RestoreTest, RoundTripsByteForByte) {
  auto r = Open();
  ASSERT_NE(r, nullptr);
  for (bool zero_skip : {false, true}) {
    for (const auto& [name, want] :
         {std::pair{"a.img.fidx", &image_}, std::pair{"b.img.fidx", &tail_image_}}) {
      // The target starts out as zeros, because with zero_skip the zero blocks are never written.
      MemImage out(std::string(want->size(), '\0'));
      std::vector<uint64_t> counts;
      // Zero workers selects the default of four, so blocks may finish in any order.
      Error err = r->RestoreImage(Context::Background(), name, out, zero_skip, 0,
                                  [&](uint64_t done, uint64_t total) {
                                    EXPECT_EQ(total, ChunkCount(want->size()));
                                    // Needs no lock of its own, as RestoreImage calls the progress
                                    // function one call at a time.
                                    counts.push_back(done);
                                  });
      ASSERT_TRUE(err.ok()) << err.Message();
      EXPECT_TRUE(out.data() == *want) << name << " zero_skip=" << zero_skip;
      std::vector<uint64_t> expected;
      for (uint64_t i = 1; i <= ChunkCount(want->size()); ++i) expected.push_back(i);
      // The counts must be exactly 1 to n in order, with skipped blocks included, so both values
      // of zero_skip expect the same list.
      EXPECT_EQ(counts, expected);
    }
  }
}

TEST_F(RestoreTest, ZeroSkipNeverAsksForZeroChunks) {
  auto r = Open();
  ASSERT_NE(r, nullptr);
  MemImage out(std::string(image_.size(), '\0'));
  ASSERT_TRUE(r->RestoreImage(Context::Background(), "a.img.fidx", out, true, 2).ok());
  const std::set<std::string> asked = RequestedChunks();
  // The image has four chunks: two random, one full zero block and the 77-byte zero tail. Only the
  // random ones may be requested.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_FALSE(asked.contains(ChunkDigest(std::string(kBlock, '\0')).Hex()));
  // The short tail has a different digest from the full zero block, so it is checked on its own.
  EXPECT_FALSE(asked.contains(ChunkDigest(std::string(77, '\0')).Hex()));
  EXPECT_TRUE(out.data() == image_);
}

TEST_F(RestoreTest, CorruptChunksFailTheRestore) {
  // The third block, at offset 2 * kBlock, is the second of the random ones.
  const Digest bad = ChunkDigest(std::string_view(image_).substr(2 * kBlock, kBlock));
  struct Case {
    pbsfake::Corruption how;
    std::string want;
  };
  for (const Case& c :
       {Case{pbsfake::Corruption::kBadDigest, fmt::format("chunk {}: digest mismatch", bad.Hex())},
        Case{pbsfake::Corruption::kBadCrc,
             fmt::format("chunk {}: blob CRC mismatch", bad.Hex())}}) {
    // Clears the fault of the previous case, so each run sees one kind of damage.
    fake_.faults().Reset();
    fake_.faults().CorruptChunk(bad.Hex(), c.how);
    auto r = Open();
    ASSERT_NE(r, nullptr);
    MemImage out(std::string(image_.size(), '\0'));
    Error err = r->RestoreImage(Context::Background(), "a.img.fidx", out, false, 4);
    // With four workers the others are cancelled while the bad chunk fails. The result must still
    // be the chunk's own error and not a cancellation that followed from it.
    EXPECT_EQ(err.Message(), c.want);
    // Fetching the chunk directly gives the same text, so the restore adds nothing to the error.
    auto chunk = r->Chunk(Context::Background(), bad);
    ASSERT_FALSE(chunk.has_value());
    EXPECT_EQ(chunk.error().Message(), c.want);
  }
}

TEST_F(RestoreTest, FilesAreHeldToTheManifest) {
  const pbsfake::SnapshotKey key{{"", "vm", "100"}, kTime};
  const std::string dir = fake_.datastore().Abs(pbsfake::Datastore::SnapshotDir(key));
  auto r = Open();
  ASSERT_NE(r, nullptr);
  // Read before the directory is changed, and used below for the expected checksum.
  auto m = r->Manifest(Context::Background());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->File("b.img.fidx")->Size, tail_image_.size());

  // A file the manifest does not list is not even asked for.
  std::ofstream(dir + "/extra.blob", std::ios::binary) << EncodeBlob("extra", false).value();
  auto blob = r->Blob(Context::Background(), "extra.blob");
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error().Message(),
            fmt::format("extra.blob in snapshot vm/100/{}: not listed in the snapshot's manifest",
                        kTime));
  // The one download is the manifest; the refused blob caused none.
  EXPECT_EQ(fake_.calls().Calls("/download").size(), 1u);

  // An index from another snapshot: its own checksum holds, the manifest's does not.
  {
    auto w = StartBackup(client_, Context::Background(), "vm", "100", At(kTime + 10));
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    // Same length as the original but other content, so the size cannot give the swap away and the
    // checksum has to.
    const std::string newer = RandomBytes(image_.size(), 9);
    MemImage src(newer);
    ASSERT_TRUE((*w)->UploadImage(Context::Background(), "a.img.fidx", src, newer.size(), {}));
    ASSERT_TRUE((*w)->Finish(Context::Background()).ok());
  }
  const std::string other =
      fake_.datastore().Abs(pbsfake::Datastore::SnapshotDir({{"", "vm", "100"}, kTime + 10}));
  std::filesystem::copy_file(other + "/a.img.fidx", dir + "/a.img.fidx",
                             std::filesystem::copy_options::overwrite_existing);
  MemImage out(std::string(image_.size(), '\0'));
  // A new reader is opened after the swap, so nothing an earlier reader may hold can hide it.
  Error err = Open()->RestoreImage(Context::Background(), "a.img.fidx", out, false, 1);
  EXPECT_TRUE(err.Message().starts_with(fmt::format(
      "a.img.fidx in snapshot vm/100/{}: index checksum ", kTime)))
      << err.Message();
  EXPECT_TRUE(err.Message().ends_with(" differs from the manifest's " +
                                      m->File("a.img.fidx")->Csum))
      << err.Message();
  // The index is refused before a single chunk is requested.
  EXPECT_TRUE(fake_.calls().Calls("/chunk").empty());

  // A listed file the server lost keeps the server's status.
  std::filesystem::remove(dir + "/b.img.fidx");
  // The manifest still lists this file, so the request does go out and the server's own refusal
  // comes back.
  err = Open()->RestoreImage(Context::Background(), "b.img.fidx", out, false, 1);
  const APIError* api = As<APIError>(err);
  ASSERT_NE(api, nullptr) << err.Message();
  EXPECT_EQ(api->Status, 400);
  EXPECT_TRUE(fake_.calls().Calls("/chunk").empty());
}

TEST_F(RestoreTest, FailedWorkerStartEndsTheRestore) {
  auto r = Open();
  ASSERT_TRUE(r);
  // The target starts empty and grows as it is written. That works here because zero_skip is off
  // and zero blocks are written as well.
  MemImage out("");
  Error err;
  {
    // Lives in its own block so that the fault is gone when the second restore starts its threads.
    vellbrim::testing::FailThreadStart fail("start restore worker", 2);
    err = r->RestoreImage(Context::Background(), "a.img.fidx", out, false, 4);
  }
  EXPECT_EQ(err.Message(), "start restore worker: Resource temporarily unavailable");
  // The reader is still sound: the started worker was stopped, not left behind.
  MemImage again("");
  EXPECT_TRUE(r->RestoreImage(Context::Background(), "a.img.fidx", again, false, 2).ok());
  EXPECT_EQ(again.data(), image_);
}

TEST_F(RestoreTest, CancelledRestoreReturnsTheCause) {
  auto r = Open();
  ASSERT_NE(r, nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  const Error stop = Error::New("operator stopped the restore");
  MemImage out(std::string(image_.size(), '\0'));
  // One worker and a cancellation from the first progress call: the restore must end with the
  // caller's own cause.
  Error err = r->RestoreImage(ctx, "a.img.fidx", out, false, 1, [&](uint64_t done, uint64_t) {
    if (done == 1) cancel(stop);
  });
  EXPECT_TRUE(Is(err, stop)) << err.Message();
  // The image has four chunks, so fewer than four requests shows that the restore stopped early.
  EXPECT_LT(fake_.calls().Calls("/chunk").size(), 4u);
}

}  // namespace
}  // namespace vellbrim::pbs
