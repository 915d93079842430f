/*
 * Checks the fault switches through the handler's replies. Env supplies the switches and the
 * sessions, and the helpers post chunks to an open session. Drops and delays are read from the
 * fields of Response, so no time is measured here.
 */
#include "testing/pbs_fake/faults.h"

#include <gtest/gtest.h>

#include "testing/pbs_fake/test_support.h"
#include "testing/support/data.h"

namespace vellbrim::pbsfake {
namespace {

using testing::Env;

TEST(FaultsTest, RefusalsCountDownPerKind) {
  Env env;
  env.faults->RefuseNext("upgrade-backup", 1, 503, "busy");
  env.faults->RefuseNext("fixed_chunk", 2, 500, "disk full");
  // Filled when Backup is refused; the first attempt uses up the only "upgrade-backup" refusal, so
  // the second one opens a session.
  Response refusal;
  EXPECT_FALSE(env.Backup("100", 1000, &refusal));
  EXPECT_EQ(refusal.status, 503);
  EXPECT_EQ(refusal.body, "busy");
  auto s = env.Backup("100", 1000, &refusal);
  ASSERT_TRUE(s) << refusal.body;

  // The image is 10 bytes long, so a 10-byte chunk ends at its size and is allowed to be short.
  int64_t wid = testing::CreateIndex(*s, "disk.img.fidx", 10);
  std::string chunk = testsupport::Pattern(10, 1);
  for (int i = 0; i < 2; ++i) {
    Response r = testing::PostChunk(*s, wid, chunk);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "disk full");
  }
  // Refused calls did nothing, so the short chunk is still the first.
  EXPECT_EQ(testing::PostChunk(*s, wid, chunk).status, 200);
}

TEST(FaultsTest, DropAfterChunksAndDelay) {
  Env env;
  Response refusal;
  auto s = env.Backup("100", 1000, &refusal);
  ASSERT_TRUE(s);
  int64_t wid = testing::CreateIndex(*s, "disk.img.fidx", 3 * pbs::FixedChunkSize);
  env.faults->DropAfterChunks(2);
  env.faults->SetDelay(std::chrono::milliseconds(5));
  Response r = testing::PostChunk(*s, wid, testsupport::Pattern(pbs::FixedChunkSize, 1));
  EXPECT_FALSE(r.drop_connection);
  EXPECT_EQ(r.delay, std::chrono::milliseconds(5));
  r = testing::PostChunk(*s, wid, testsupport::Pattern(pbs::FixedChunkSize, 2));
  EXPECT_TRUE(r.drop_connection);
  // The switch disarms itself when it fires, so the third chunk is answered again.
  r = testing::PostChunk(*s, wid, testsupport::Pattern(pbs::FixedChunkSize, 3));
  EXPECT_FALSE(r.drop_connection);
  EXPECT_EQ(env.Rest("GET", "/api2/json/admin/datastore/store1/namespace").delay,
            std::chrono::milliseconds(5));
}

}  // namespace
}  // namespace vellbrim::pbsfake
