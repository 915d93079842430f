/*
 * Runs ListSnapshots against the test server and checks both directions: the request target it
 * sends, and the rows it makes from a canned reply.
 */
#include "pbs/snapshots.h"

#include <gtest/gtest.h>

#include "pbs/test_server_test.h"

namespace vellbrim::pbs {
namespace {

using testing::Request;
using testing::Response;
using testing::ServerTest;

class SnapshotsTest : public ServerTest {};

TEST_F(SnapshotsTest, ListedOldestFirstAcrossGroups) {
  handler_->rest = [](const Request&) {
    // The times arrive as 300, 100, 200 from three groups, so the expected order can only come
    // from sorting. The members "upid" and "crypt-mode" have no field to go to and must be passed
    // over.
    return Response{.body = R"({"data":[
      {"backup-type":"vm","backup-id":"b","backup-time":300,"size":7,"protected":true,
       "comment":"c","verification":{"upid":"u","state":"ok"},
       "files":[{"filename":"index.json.blob","crypt-mode":"none","size":1},
                {"filename":"d.fidx","size":4194304}]},
      {"backup-type":"vm","backup-id":"a","backup-time":100,"files":[{"filename":"index.json.blob"}]},
      {"backup-type":"host","backup-id":"c","backup-time":200,"verification":null,
       "files":[{"filename":"d.fidx"}]}]})"};
  };
  auto list = MakeClient("/c/h/").ListSnapshots(Context::Background(), "", "");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  // Asserted, because the lines below index into the list.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].BackupTime, 100);
  EXPECT_EQ((*list)[1].BackupTime, 200);
  EXPECT_EQ((*list)[2].BackupTime, 300);
  const SnapshotInfo& last = (*list)[2];
  EXPECT_EQ(last.BackupID, "b");
  EXPECT_EQ(last.Size, 7u);
  EXPECT_TRUE(last.Protected);
  ASSERT_TRUE(last.Verification.has_value());
  EXPECT_EQ(last.Verification->State, "ok");
  ASSERT_EQ(last.Files.size(), 2u);
  EXPECT_EQ(last.Files[1].Size, 4194304u);
  // A verification sent as null reads like an absent one.
  EXPECT_FALSE((*list)[1].Verification.has_value());
  // The unfinished snapshot stays listed, and says so.
  EXPECT_FALSE((*list)[1].Finished());
  EXPECT_TRUE((*list)[0].Finished());

  auto reqs = handler_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Empty filters leave only the namespace, sent without its outer slashes and with the inner one
  // escaped.
  EXPECT_EQ(reqs[0].raw_target, "/api2/json/admin/datastore/store1/snapshots?ns=c%2Fh");
}

TEST_F(SnapshotsTest, FiltersAndNullData) {
  handler_->rest = [](const Request&) { return Response{.body = R"({"data":null})"}; };
  auto list = MakeClient().ListSnapshots(Context::Background(), "vm", "web");
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  // The parameters are expected in key order, and without "ns" for a client that has no namespace.
  EXPECT_EQ(handler_->requests()[0].raw_target,
            "/api2/json/admin/datastore/store1/snapshots?backup-id=web&backup-type=vm");
}

TEST_F(SnapshotsTest, RowOfTheWrongShapeFails) {
  handler_->rest = [](const Request&) {
    // Text in place of the number must fail the call, not give a row with time 0.
    return Response{.body = R"({"data":[{"backup-time":"yesterday"}]})"};
  };
  EXPECT_FALSE(MakeClient().ListSnapshots(Context::Background(), "", "").has_value());
}

}  // namespace
}  // namespace vellbrim::pbs
