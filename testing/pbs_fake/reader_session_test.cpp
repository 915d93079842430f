/*
 * Checks a reader session against one finished snapshot with a small disk image. The fixture
 * writes the snapshot and opens the session; the tests then call it as a client would, downloading
 * the index before the chunk wherever the chunk is meant to succeed.
 */
#include "testing/pbs_fake/reader_session.h"

#include <gtest/gtest.h>

#include "pbs/blob.h"
#include "testing/pbs_fake/test_support.h"
#include "testing/support/data.h"

namespace vellbrim::pbsfake {
namespace {

using testing::Call;
using testing::Env;

class ReaderSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteSnapshot(env_, "100", 1000, image_);
    Response refusal;
    s_ = env_.Reader("100", 1000, &refusal);
    // A failed assertion here keeps the test body from running with a null session.
    ASSERT_TRUE(s_) << refusal.body;
  }
  Response Chunk() { return Call(*s_, "GET", "chunk", {{"digest", hex_}}); }
  Response Download(const std::string& name) {
    return Call(*s_, "GET", "download", {{"file-name", name}});
  }

  Env env_;
  std::string image_ = testsupport::Pattern(3000, 9);
  // Declared after image_, because members are initialised in order. The 3000 bytes form a single
  // chunk, so the digest of the image is also the chunk's.
  std::string hex_ = pbs::ChunkDigest(image_).Hex();
  std::unique_ptr<Session> s_;
};

TEST_F(ReaderSessionTest, ChunksOnlyAfterTheirIndex) {
  Response r = Chunk();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "download chunk " + hex_ + " not allowed");
  ASSERT_EQ(Download("disk.img.fidx").status, 200);
  r = Chunk();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*pbs::DecodeBlob(r.body), image_);

  // Another reader session of the same snapshot starts with nothing allowed.
  Response refusal;
  auto other = env_.Reader("100", 1000, &refusal);
  ASSERT_TRUE(other);
  EXPECT_EQ(Call(*other, "GET", "chunk", {{"digest", hex_}}).status, 401);
}

TEST_F(ReaderSessionTest, Downloads) {
  Response r = Download("index.json.blob");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(pbs::DecodeBlob(r.body));
  EXPECT_EQ(Download("missing.blob").status, 404);
  // A missing index gives 400, unlike the 404 of a missing blob.
  r = Download("missing.fidx");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Unable to open fixed index"), std::string::npos) << r.body;
  EXPECT_EQ(Download("../x.blob").status, 400);
}

TEST_F(ReaderSessionTest, CorruptChunkFaults) {
  ASSERT_EQ(Download("disk.img.fidx").status, 200);
  env_.faults->CorruptChunk(hex_, Corruption::kBadCrc);
  Response r = Chunk();
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(pbs::DecodeBlob(r.body));

  // The damage set for this one chunk is cleared first, so that the setting for all chunks is what
  // shows next.
  env_.faults->CorruptChunk(hex_, Corruption::kNone);
  env_.faults->CorruptAllChunks(Corruption::kBadDigest);
  r = Chunk();
  auto data = pbs::DecodeBlob(r.body);
  ASSERT_TRUE(data);
  // Same length but another digest: this damage is found by comparing digests, not by decoding.
  EXPECT_EQ(data->size(), image_.size());
  EXPECT_NE(pbs::ChunkDigest(*data).Hex(), hex_);

  env_.faults->Reset();
  // The original data is back, so the faults changed replies and not the datastore.
  EXPECT_EQ(*pbs::DecodeBlob(Chunk().body), image_);
}

}  // namespace
}  // namespace vellbrim::pbsfake
