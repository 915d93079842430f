/*
 * Exercises BackupSession by calling it directly, with sessions and datastore taken from Env and
 * no network between. The tests follow one full backup to its files on disk, then go through the
 * refusals of each call, the cleanup of unfinished sessions, the reuse of chunks from a previous
 * snapshot and the effect of a failed verification. Many refusal cases depend on the order of the
 * session's checks, since each input must pass the earlier checks to reach the message it expects.
 */
#include "testing/pbs_fake/backup_session.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "pbs/fixed_index.h"
#include "testing/pbs_fake/test_support.h"
#include "testing/pbs_fake/verify.h"
#include "testing/support/data.h"

namespace vellbrim::pbsfake {
namespace {

using testing::Call;
using testing::Env;
using testing::Query;

constexpr uint64_t kMiB4 = pbs::FixedChunkSize;

// Holds an environment with one open session for group 100. Members are destroyed in reverse
// order, so the session goes before its environment. A refused session is reported but does not
// stop the test, and s is then null.
struct Open {
  Env env;
  std::unique_ptr<Session> s;
  explicit Open(int64_t time = 1000) {
    Response refusal;
    s = env.Backup("100", time, &refusal);
    EXPECT_TRUE(s) << refusal.body;
  }
};

TEST(BackupSessionTest, FinishedSnapshotOnDisk) {
  Open o;
  // One byte over a full chunk gives the smallest image with two chunks, one full and one short.
  std::string image = testsupport::Pattern(kMiB4 + 1, 1);
  nlohmann::json row = testing::UploadImage(*o.s, "disk.img.fidx", image);
  std::string conf = testing::Blob("config");
  ASSERT_EQ(testing::PostBlob(*o.s, "conf.blob", conf).status, 200);
  // The size and checksum describe the encoded blob as uploaded, not the plain text "config"
  // inside it.
  nlohmann::json files = {row, {{"filename", "conf.blob"}, {"crypt-mode", "none"},
                                {"size", conf.size()}, {"csum", pbs::ChunkDigest(conf).Hex()}}};
  Response r = testing::Finish(*o.s, "100", 1000, files);
  ASSERT_EQ(r.status, 200) << r.body;
  // Closing after a successful finish must leave the snapshot in place, which the reads below
  // confirm.
  o.s->Closed();

  const std::string dir = o.env.ds->root() + "/vm/100/1970-01-01T00:16:40Z";
  // The folder is named after the backup time: 1000 seconds after the epoch is 16 minutes and 40
  // seconds, hence 00:16:40.
  auto index = pbs::ParseFixedIndex(*o.env.ds->ReadFile("vm/100/1970-01-01T00:16:40Z/disk.img.fidx"));
  ASSERT_TRUE(index) << index.error().Message();
  EXPECT_EQ(index->Size, kMiB4 + 1);
  ASSERT_EQ(index->Digests.size(), 2u);
  // The tail is hashed at its real length of one byte, without padding to a full chunk.
  EXPECT_EQ(index->Digests[1], pbs::ChunkDigest(image.substr(kMiB4)));
  std::string hex = index->Digests[0].Hex();
  // A chunk's file lies in a folder named by the first four digits of its digest.
  EXPECT_TRUE(std::filesystem::exists(o.env.ds->root() + "/.chunks/" + hex.substr(0, 4) + "/" + hex));
  EXPECT_EQ(*o.env.ds->ReadFile("vm/100/1970-01-01T00:16:40Z/conf.blob"), conf);
  EXPECT_EQ(*o.env.ds->Owner(GroupKey{"", "vm", "100"}), testing::kTokenID);

  SnapshotKey key{GroupKey{"", "vm", "100"}, 1000};
  auto manifest = o.env.ds->LoadManifest(key);
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["files"], files);
  EXPECT_EQ((*manifest)["unprotected"]["chunk_upload_stats"]["count"], 2);
  // Verify returns an error, so false means success; it also records the state that the next line
  // reads from the manifest.
  EXPECT_FALSE(Verify(*o.env.ds, key));
  EXPECT_EQ((*o.env.ds->LoadManifest(key))["unprotected"]["verify_state"]["state"], "ok");
}

TEST(BackupSessionTest, ChunkRefusals) {
  Open o;
  int64_t wid = testing::CreateIndex(*o.s, "disk.img.fidx", 3 * kMiB4);
  std::string data = testsupport::Pattern(100, 2);
  std::string blob = testing::Blob(data);
  std::string hex = pbs::ChunkDigest(data).Hex();
  auto query = [&](std::string digest, uint64_t size, size_t encoded, int64_t w) {
    return Query{{"digest", digest}, {"encoded-size", std::to_string(encoded)},
                 {"size", std::to_string(size)}, {"wid", std::to_string(w)}};
  };
  std::string other = pbs::ChunkDigest("x").Hex();
  // Each case spoils one part of a good upload. A wid of 9 is in range but was never handed out,
  // while 257 is one above the limit; the digest with a capital A shows that only lower-case hex
  // is accepted.
  struct Case {
    Query q;
    std::string body;
    std::string text;
  } cases[] = {
      {query(other, 100, blob.size(), wid), blob, "detected chunk with wrong digest."},
      {query(hex, 99, blob.size(), wid), blob, "detected chunk with wrong length (99 != 100)"},
      {query(hex, 100, blob.size() + 1, wid), blob, "got blob with unexpected length"},
      {query(hex, 100, blob.size(), 9), blob, "fixed writer '9' not registered"},
      {query(hex, 100, blob.size(), 257), blob, "'wid'"},
      {query(hex, 16 * kMiB4 + 1, blob.size(), wid), blob, "'size'"},
      {query(hex.substr(0, 63) + "A", 100, blob.size(), wid), blob, "'digest'"},
      {query(hex, 100, 12, wid), std::string(12, 'x'), "'encoded-size'"},
  };
  for (const Case& c : cases) {
    Response r = Call(*o.s, "POST", "fixed_chunk", c.q, c.body);
    EXPECT_EQ(r.status, 400) << c.text;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
  }
  // One byte over a full chunk is still below the 16 MiB parameter limit, so this upload reaches
  // the writer's own size check.
  std::string big = testsupport::Pattern(kMiB4 + 1, 3);
  Response r = testing::PostChunk(*o.s, wid, big);
  EXPECT_NE(r.body.find("got large chunk"), std::string::npos) << r.body;

  // One short chunk per writer: a retried short chunk is refused.
  EXPECT_EQ(testing::PostChunk(*o.s, wid, data).status, 200);
  // None of the refused uploads above got as far as the short chunk count, so the accepted one was
  // the first and this is the second.
  r = testing::PostChunk(*o.s, wid, data);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("detected multiple end chunks"), std::string::npos) << r.body;
}

TEST(BackupSessionTest, AppendAndCloseRefusals) {
  Env env;
  std::string known = testsupport::Pattern(kMiB4, 4);
  testing::WriteSnapshot(env, "200", 10, known);  // stored, but not known to the next session
  Response refusal;
  struct {
    std::unique_ptr<Session> s;
  } o{env.Backup("100", 1000, &refusal)};
  ASSERT_TRUE(o.s) << refusal.body;
  // The size gives three slots: two full chunks and a tail of 10 bytes.
  int64_t wid = testing::CreateIndex(*o.s, "disk.img.fidx", 2 * kMiB4 + 10);
  std::string full = testsupport::Pattern(kMiB4, 5);
  std::string tail = testsupport::Pattern(10, 6);
  ASSERT_EQ(testing::PostChunk(*o.s, wid, full).status, 200);
  ASSERT_EQ(testing::PostChunk(*o.s, wid, tail).status, 200);
  std::string fh = pbs::ChunkDigest(full).Hex();
  std::string th = pbs::ChunkDigest(tail).Hex();
  // The offsets are chosen against a size of 8 MiB + 10. Offset 1 makes a full chunk end at 4 MiB
  // + 1, the 10-byte tail does not fill the slot at 0, and a full chunk at 8 MiB would end at 12
  // MiB, past the end.
  struct Case {
    std::vector<std::string> digests;
    std::vector<uint64_t> offsets;
    std::string text;
  } cases[] = {
      {{pbs::ChunkDigest(known).Hex()}, {0}, "no such chunk"},
      {{fh}, {1}, "got unaligned chunk"},
      {{th}, {0}, "chunk with unexpected length"},
      {{fh}, {2 * kMiB4}, "chunk data exceeds size"},
      {{fh, th}, {0}, "offset list has wrong length"},
  };
  for (const Case& c : cases) {
    Response r = testing::Append(*o.s, wid, c.digests, c.offsets);
    EXPECT_EQ(r.status, 400) << c.text;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
  }
  // Exactly 64 KiB is already too much, and the size is checked before parsing, so it does not
  // matter that the body is not JSON.
  Response r = Call(*o.s, "PUT", "fixed_index", {}, std::string(64 * 1024, ' '));
  EXPECT_EQ(r.body, "Request body too large");

  // One uploaded chunk may fill several slots. The refused appends were stopped before they were
  // counted, so the writer now stands at exactly 3.
  ASSERT_EQ(testing::Append(*o.s, wid, {fh, fh, th}, {0, kMiB4, 2 * kMiB4}).status, 200);
  // The lambda captures wid by reference, so after the reassignment below it closes the second
  // writer.
  auto close = [&](uint64_t count, const std::string& csum) {
    return Call(*o.s, "POST", "fixed_close",
                {{"chunk-count", std::to_string(count)}, {"csum", csum},
                 {"size", std::to_string(2 * kMiB4 + 10)}, {"wid", std::to_string(wid)}});
  };
  pbs::Digest d[3] = {pbs::ChunkDigest(full), pbs::ChunkDigest(full), pbs::ChunkDigest(tail)};
  r = close(2, pbs::Csum(d).Hex());
  EXPECT_NE(r.body.find("received wrong number of chunk (3 != 2)"), std::string::npos) << r.body;
  // A failed close drops the writer.
  r = close(3, pbs::Csum(d).Hex());
  EXPECT_NE(r.body.find("not registered"), std::string::npos) << r.body;

  // The new writer takes chunks that were uploaded under the first one, with no second upload.
  wid = testing::CreateIndex(*o.s, "disk2.img.fidx", 2 * kMiB4 + 10);
  ASSERT_EQ(testing::Append(*o.s, wid, {fh, fh, th}, {0, kMiB4, 2 * kMiB4}).status, 200);
  // The count is right but the checksum covers only two of the three digests, so the close gets
  // past the count and size checks and fails on the checksum.
  r = close(3, pbs::Csum(std::span(d, 2)).Hex());
  EXPECT_NE(r.body.find("got unexpected checksum"), std::string::npos) << r.body;
}

TEST(BackupSessionTest, BlobAndFinishRefusals) {
  Open o;
  std::string blob = testing::Blob("x");
  std::string bad_crc = blob;
  // Flipping one bit at the end alters the content while the stored CRC stays as it was.
  bad_crc.back() = static_cast<char>(bad_crc.back() ^ 1);
  // A body of 11 bytes is one below the smallest blob. The last case overwrites the first eight
  // bytes, which hold the magic, and leaves the rest intact.
  struct Case {
    std::string name;
    std::string body;
    std::string text;
  } cases[] = {
      {".blob", blob, "'file-name'"},
      {"conf.json", blob, "wrong blob file extension"},
      {"conf.blob", std::string(11, 'x'), "'encoded-size'"},
      {"conf.blob", bad_crc, "wrong CRC"},
      {"conf.blob", std::string(8, 'x') + blob.substr(8), "wrong magic"},
  };
  for (const Case& c : cases) {
    Response r = testing::PostBlob(*o.s, c.name, c.body);
    EXPECT_EQ(r.status, 400) << c.text;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
  }
  // Every blob above was refused, so the file count is still zero.
  Response r = Call(*o.s, "POST", "finish");
  EXPECT_EQ(r.body, "backup does not contain valid files (file count == 0)");

  // The manifest a client writes when nothing else was uploaded.
  r = testing::Finish(*o.s, "100", 1000, nullptr);
  // The manifest itself now counts as a file, so finish gets past the count check and stops at the
  // null list of files.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "unable to update manifest blob - invalid type: null, expected a sequence");

  // Open writers are checked before the manifest is loaded, so the error changes although the bad
  // manifest is still there.
  testing::CreateIndex(*o.s, "disk.img.fidx", 1);
  r = Call(*o.s, "POST", "finish");
  EXPECT_EQ(r.body, "found open index writer - unable to finish backup");
  o.s->Closed();
  // No finish succeeded, so closing the session removes the snapshot along with its uploaded
  // manifest.
  EXPECT_FALSE(o.env.ds->SnapshotExists(SnapshotKey{GroupKey{"", "vm", "100"}, 1000}));
}

TEST(BackupSessionTest, UnfinishedSessionLeavesNothingAndFreesTheGroup) {
  Open o;
  testing::UploadImage(*o.s, "disk.img.fidx", "abc");
  o.s->Closed();
  EXPECT_TRUE(o.env.ds->SnapshotTimes(GroupKey{"", "vm", "100"}).empty());

  Response refusal;
  // The same time can be used again because the first session's folder is gone.
  auto again = o.env.Backup("100", 1000, &refusal);
  ASSERT_TRUE(again) << refusal.body;
  // A dropped connection the server has not noticed keeps the lock.
  o.env.faults->SetLockHoldAfterDrop(std::chrono::hours(1));
  again->Closed();
  // A different time is used here, so the refusal comes from the held lock and not from an
  // existing folder.
  EXPECT_FALSE(o.env.Backup("100", 1001, &refusal));
  EXPECT_EQ(refusal.body, "another backup is already running");
}

TEST(BackupSessionTest, PreviousMakesChunksKnown) {
  Env env;
  std::string image = testsupport::Pattern(kMiB4 + 5, 7);
  Response refusal;
  auto first = env.Backup("100", 1000, &refusal);
  ASSERT_TRUE(first);
  Response r = Call(*first, "GET", "previous", {{"archive-name", "disk.img.fidx"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "no valid previous backup");
  EXPECT_EQ(Call(*first, "GET", "previous_backup_time").body, R"({"data":null})");
  nlohmann::json row = testing::UploadImage(*first, "disk.img.fidx", image);
  ASSERT_EQ(testing::Finish(*first, "100", 1000, nlohmann::json::array({row})).status, 200);
  first->Closed();

  auto s = env.Backup("100", 2000, &refusal);
  ASSERT_TRUE(s);
  EXPECT_EQ(Call(*s, "GET", "previous_backup_time").body, R"({"data":1000})");
  r = Call(*s, "GET", "previous", {{"archive-name", "other.img.fidx"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Unable to open fixed index"), std::string::npos) << r.body;
  int64_t wid = testing::CreateIndex(*s, "disk.img.fidx", image.size());
  std::vector<std::string> digests = {pbs::ChunkDigest(image.substr(0, kMiB4)).Hex(),
                                      pbs::ChunkDigest(image.substr(kMiB4)).Hex()};
  // Both chunks are in the datastore from the first backup, but a new session starts with no known
  // chunks. The append after the download of the previous index is the same and succeeds.
  EXPECT_NE(testing::Append(*s, wid, digests, {0, kMiB4}).body.find("no such chunk"), std::string::npos);
  r = Call(*s, "GET", "previous", {{"archive-name", "disk.img.fidx"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/octet-stream");
  EXPECT_TRUE(pbs::ParseFixedIndex(r.body));
  EXPECT_EQ(testing::Append(*s, wid, digests, {0, kMiB4}).status, 200);
}

TEST(BackupSessionTest, FailedVerificationHidesThePreviousSnapshot) {
  Env env;
  std::string image = testsupport::Pattern(1000, 8);
  testing::WriteSnapshot(env, "100", 1000, image);
  std::string hex = pbs::ChunkDigest(image).Hex();
  // The chunk is replaced by a well-formed blob with other content, so verification fails on the
  // digest rather than on the blob's format.
  ASSERT_FALSE(env.ds->WriteFile(".chunks/" + hex.substr(0, 4) + "/" + hex, testing::Blob("junk"), false));
  SnapshotKey key{GroupKey{"", "vm", "100"}, 1000};
  Error err = Verify(*env.ds, key);
  EXPECT_NE(err.Message().find("wrong digest"), std::string::npos) << err.Message();
  EXPECT_EQ((*env.ds->LoadManifest(key))["unprotected"]["verify_state"]["state"], "failed");

  // No previous snapshot now, so the same time reaches the folder check.
  Response refusal;
  EXPECT_FALSE(env.Backup("100", 1000, &refusal));
  EXPECT_EQ(refusal.body, "backup directory already exists.");
  // A time before the failed snapshot's 1000 is accepted, and the new session sees no previous
  // backup to build on.
  auto s = env.Backup("100", 900, &refusal);
  ASSERT_TRUE(s) << refusal.body;
  EXPECT_EQ(Call(*s, "GET", "previous", {{"archive-name", "disk.img.fidx"}}).body,
            "no valid previous backup");
}

}  // namespace
}  // namespace vellbrim::pbsfake
