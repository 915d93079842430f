/*
 * Drives the handler through its public calls and checks status, body and delay of the replies.
 * The token and namespace parsers are tested directly with tables of inputs. The other tests build
 * a fresh environment, prepare snapshots through helper sessions, then send REST calls or
 * upgrades. Several rely on a session staying open, since that keeps its group locked and its
 * snapshot unfinished.
 */
#include "testing/pbs_fake/pbs_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/pbs_fake/params.h"
#include "testing/pbs_fake/test_support.h"
#include "testing/support/data.h"

namespace vellbrim::pbsfake {
namespace {

using testing::Env;
using testing::Query;

// The stored secret holds both a colon and a slash, so the table can show that these work escaped
// and plain. Each refused row breaks one thing: the id's spelling, the secret, an escape, the
// separator, the scheme or the missing colon.
TEST(CheckTokenTest, HeaderForms) {
  std::map<std::string, std::string> tokens = {{"vb@pbs!test", "s3cr:t/x"}};
  struct Case {
    const char* header;
    bool ok;
  } cases[] = {
      {"PBSAPIToken=vb@pbs!test:s3cr%3At%2Fx", true},
      {"PBSAPIToken vb@pbs!test:s3cr%3At%2Fx", true},
      {"PBSAPIToken=vb@pbs!test:s3cr:t/x", true},  // split at the first ':' only
      {"PBSAPIToken=vb@pbs%21test:s3cr:t/x", false},  // the id is never decoded
      {"PBSAPIToken=vb@pbs!test:s3cr:t/y", false},
      {"PBSAPIToken=vb@pbs!test:s3cr%3", false},
      {"PBSAPIToken:vb@pbs!test:s3cr:t/x", false},
      {"Bearer vb@pbs!test:s3cr:t/x", false},
      {"PBSAPIToken=vb@pbs!test", false},
  };
  for (const Case& c : cases) {
    auto id = CheckToken(c.header, tokens);
    EXPECT_EQ(id.has_value(), c.ok) << c.header;
    if (c.ok && id) {
      EXPECT_EQ(*id, "vb@pbs!test");
    }
  }
}

// Covers a missing and a wrong token for both entry points. The delay must be exactly 7 ms, not
// the default 3000, so the environment sets its own, and no injected delay is added on top.
TEST(PbsHandlerTest, RefusedTokenGetsDelayed401) {
  Env env;
  for (const char* auth : {"", "PBSAPIToken=vb@pbs!test:wrong"}) {
    Request r = testing::MakeRequest("GET", "/api2/json/admin/datastore/store1/snapshots");
    // The empty entry stands for sending no header at all in the REST call.
    if (*auth) r.headers["authorization"] = auth;
    Response resp = env.handler->Rest(r);
    EXPECT_EQ(resp.status, 401);
    EXPECT_EQ(resp.delay, std::chrono::milliseconds(7));
    Response refusal;
    EXPECT_EQ(env.Upgrade(true, Env::SnapshotQuery("", "a", 1), &refusal, auth), nullptr);
    EXPECT_EQ(refusal.status, 401);
  }
}

TEST(PbsHandlerTest, Namespaces) {
  Env env;
  const std::string path = "/api2/json/admin/datastore/store1/namespace";
  EXPECT_EQ(env.Rest("POST", path, {{"name", "a"}}).status, 200);
  Response r = env.Rest("POST", path, {{"name", "b"}, {"parent", "a"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["data"], "a/b");
  // Creating an existing namespace succeeds.
  EXPECT_EQ(env.Rest("POST", path, {{"name", "b"}, {"parent", "a"}}).status, 200);
  EXPECT_TRUE(std::filesystem::is_directory(env.ds->root() + "/ns/a/ns/b"));

  r = env.Rest("GET", path);
  ASSERT_EQ(r.status, 200);
  // The root is part of its own listing, and each parent comes before its children.
  EXPECT_EQ(nlohmann::json::parse(r.body)["data"],
            nlohmann::json::parse(R"([{"ns":""},{"ns":"a"},{"ns":"a/b"}])"));

  // Each row must fail with its status: a missing parent, parents with an empty level, a name of
  // 33 characters where 32 is the limit, a leading dot, an undeclared parameter, and a path that
  // is too deep.
  struct Refused {
    Query q;
    int status;
  } refused[] = {
      {{{"name", "c"}, {"parent", "x"}}, 400},  // no such parent
      {{{"name", "c"}, {"parent", "/a"}}, 400},
      {{{"name", "c"}, {"parent", "a/"}}, 400},
      {{{"name", std::string(33, 'n')}}, 400},
      {{{"name", ".c"}}, 400},
      {{{"name", "c"}, {"comment", "x"}}, 400},
      {{{"name", "h"}, {"parent", "a/b/c/d/e/f/g"}}, 400},  // depth 8
  };
  // An Error is true when it holds a failure, so ASSERT_FALSE means success. The levels are made
  // one by one, parent first, down to depth 7; that way the last row above fails for its depth and
  // not for a missing parent. This comes after the listing, which would otherwise show them.
  ASSERT_FALSE(env.ds->CreateNamespace("a/b/c"));
  for (const char* level : {"a/b/c/d", "a/b/c/d/e", "a/b/c/d/e/f", "a/b/c/d/e/f/g"}) {
    ASSERT_FALSE(env.ds->CreateNamespace(level));
  }
  for (const Refused& c : refused) {
    EXPECT_EQ(env.Rest("POST", path, c.q).status, c.status) << c.q.front().second;
  }
  // A well-formed name of another store gives 400, while an unknown call gives 404 before the
  // store is looked at.
  EXPECT_EQ(env.Rest("GET", "/api2/json/admin/datastore/other/namespace").status, 400);
  EXPECT_EQ(env.Rest("GET", "/api2/json/admin/datastore/store1/nothing").status, 404);
}

// Group "100" gets one finished snapshot at 1000 and one still open at 2000, and both must be
// listed. Group "200" is there to show that the backup-id filter leaves it out.
TEST(PbsHandlerTest, SnapshotListIncludesUnfinished) {
  Env env;
  testing::WriteSnapshot(env, "100", 1000, testsupport::Pattern(5000, 1));
  Response refusal;
  // Kept in a variable so that the session is still open, and the snapshot unfinished, when the
  // listing is read.
  auto open = env.Backup("100", 2000, &refusal);
  ASSERT_TRUE(open) << refusal.body;
  ASSERT_EQ(testing::PostBlob(*open, "conf.blob", testing::Blob("cfg")).status, 200);
  testing::WriteSnapshot(env, "200", 500, testsupport::Pattern(10, 2));

  Response r = env.Rest("GET", "/api2/json/admin/datastore/store1/snapshots", {{"backup-id", "100"}});
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json rows = nlohmann::json::parse(r.body)["data"];
  ASSERT_EQ(rows.size(), 2u);
  for (const nlohmann::json& row : rows) {
    EXPECT_EQ(row["backup-id"], "100");
    EXPECT_EQ(row["owner"], testing::kTokenID);
    bool has_manifest = false;
    for (const auto& f : row["files"]) has_manifest = has_manifest || f["filename"] == "index.json.blob";
    // Exactly the finished snapshot has a manifest, so this holds for both rows.
    EXPECT_EQ(has_manifest, row["backup-time"] == 1000) << row.dump();
    if (row["backup-time"] == 1000) {
      EXPECT_EQ(row["files"][0]["filename"], "disk.img.fidx");
      EXPECT_EQ(row["files"][0]["size"], 5000);
      // The snapshot's size must exceed that of its 5000-byte image alone.
      EXPECT_GT(row["size"].get<uint64_t>(), 5000u);
    } else {
      // Without a manifest the row gives just the file name; comparing the whole array also proves
      // that no size is reported.
      EXPECT_EQ(row["files"], nlohmann::json::parse(R"([{"filename":"conf.blob"}])"));
    }
  }
  r = env.Rest("GET", "/api2/json/admin/datastore/store1/snapshots");
  // Without a filter, the two snapshots of "100" and the one of "200" make three.
  EXPECT_EQ(nlohmann::json::parse(r.body)["data"].size(), 3u);

  // A manifest the server cannot read (not finished yet) lists as a file.
  auto bad = env.Backup("300", 1, &refusal);
  ASSERT_TRUE(bad);
  // The blob and its JSON are well formed, but filename is a number and size a string. The upload
  // is accepted, and the listing must fall back to the bare name instead of failing.
  std::string manifest = testing::Blob(R"({"files":[{"filename":1,"size":"x"}]})");
  ASSERT_EQ(testing::PostBlob(*bad, "index.json.blob", manifest).status, 200);
  r = env.Rest("GET", "/api2/json/admin/datastore/store1/snapshots", {{"backup-id", "300"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["data"][0]["files"],
            nlohmann::json::parse(R"([{"filename":"index.json.blob"}])"));
  EXPECT_EQ(env.Rest("GET", "/api2/json/admin/datastore/store1/snapshots", {{"ns", "/x"}}).status, 400);
  // As the real server: the listing reads a folder that is not there.
  Response missing = env.Rest("GET", "/api2/json/admin/datastore/store1/snapshots", {{"ns", "x"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("ENOENT: No such file or directory"), std::string::npos)
      << missing.body;
  EXPECT_EQ(env.Rest("GET", "/api2/json/admin/datastore/store1/snapshots", {{"sort", "x"}}).status, 400);
}

// Sends one upgrade per reason for refusal. The base query is a valid next backup of group "100",
// newer than its snapshot at 1000, so each case fails through its own change.
TEST(PbsHandlerTest, BackupUpgradeRefusals) {
  // The second token is valid but does not own the group, as the owner check further down needs.
  Env env({{testing::kTokenID, testing::kSecret}, {"other@pbs!t", "pw"}});
  testing::WriteSnapshot(env, "100", 1000, "data");
  Response refusal;
  // This session stays open to the end of the test, which keeps the group "held" locked.
  auto held = env.Backup("held", 50, &refusal);
  ASSERT_TRUE(held) << refusal.body;

  Query base = Env::SnapshotQuery("", "100", 2000);
  // Copies the base query with changes: a key already in it is replaced in place, or dropped if
  // the new value is empty, and other keys are appended. So "backup-time" set to "999" takes the
  // place of 2000, while "extra" becomes an additional parameter.
  auto with = [&](std::vector<std::pair<std::string, std::string>> changes) {
    Query q;
    for (auto [k, v] : base) {
      bool replaced = false;
      for (auto& [ck, cv] : changes) {
        if (ck == k) {
          replaced = true;
          if (!cv.empty()) q.emplace_back(k, cv);
        }
      }
      if (!replaced) q.emplace_back(k, v);
    }
    for (auto& [ck, cv] : changes) {
      bool present = false;
      for (auto& [k, v] : base) present = present || k == ck;
      if (!present) q.emplace_back(ck, cv);
    }
    return q;
  };
  // The text must occur somewhere in the reply. Since 400 covers many reasons, it is the text that
  // shows which check refused: "st" is too short for a store name, while "store2" is well formed
  // but unknown.
  struct Case {
    Query q;
    int status;
    std::string text;
  } cases[] = {
      {with({{"extra", "1"}}), 400, "'extra': schema does not allow additional properties"},
      {with({{"backup-time", "0"}}), 400, "'backup-time'"},
      {with({{"backup-type", "pc"}}), 400, "'backup-type'"},
      {with({{"backup-id", "../x"}}), 400, "'backup-id'"},
      {with({{"store", "st"}}), 400, "'store'"},
      {with({{"store", "store2"}}), 400, "no such datastore"},
      {with({{"ns", "nope"}}), 404, "namespace not found"},
      {with({{"ns", "/nope"}}), 400, "'ns'"},
      {with({{"backup-time", "1000"}}), 400, "backup timestamp is older than last backup."},
      {with({{"backup-time", "999"}}), 400, "backup timestamp is older than last backup."},
      {with({{"backup-id", "held"}}), 400, "another backup is already running"},
  };
  for (const Case& c : cases) {
    Response r;
    EXPECT_EQ(env.Upgrade(true, c.q, &r), nullptr) << c.text;
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
  }

  // The base query would be accepted from the owner. The expected text also shows that the refused
  // timestamps released the lock on group "100"; otherwise the reply would be that another backup
  // is running.
  Response r;
  EXPECT_EQ(env.Upgrade(true, base, &r, "PBSAPIToken=other@pbs!t:pw"), nullptr);
  EXPECT_EQ(r.body, "backup owner check failed (other@pbs!t != vb@pbs!test)");

  // Built by hand to control the Upgrade header, whose protocol name here has a trailing space.
  Request wrong = testing::MakeRequest("GET", "/api2/json/backup", base);
  wrong.headers["authorization"] = testing::kAuth;
  wrong.headers["upgrade"] = "proxmox-backup-protocol-v1 ";
  EXPECT_EQ(env.handler->Upgrade(wrong, &r), nullptr);
  EXPECT_EQ(r.body, "invalid protocol name");

  // A reader query takes no "benchmark".
  EXPECT_EQ(env.Upgrade(false, with({{"backup-time", "1000"}, {"benchmark", "false"}}), &r), nullptr);
  EXPECT_EQ(r.status, 400);
  // The reader opens the finished snapshot at 1000 with the same parameters minus "benchmark", so
  // that was what caused the refusal before. At 1001 there is no snapshot to open.
  EXPECT_TRUE(env.Upgrade(false, with({{"backup-time", "1000"}}), &r)) << r.body;
  EXPECT_EQ(env.Upgrade(false, with({{"backup-time", "1001"}}), &r), nullptr);
  EXPECT_EQ(r.status, 400);
}

// Pins both sides of the depth limit, 7 and 8 levels. It also refuses an empty level between two
// slashes and a level of 33 characters, one over the limit.
TEST(ParseNamespaceTest, Limits) {
  EXPECT_TRUE(ParseNamespace(""));
  EXPECT_TRUE(ParseNamespace("a/b_c/d-e.f"));
  EXPECT_TRUE(ParseNamespace("1/2/3/4/5/6/7"));
  EXPECT_FALSE(ParseNamespace("1/2/3/4/5/6/7/8"));
  EXPECT_FALSE(ParseNamespace("a//b"));
  EXPECT_FALSE(ParseNamespace("a/" + std::string(33, 'x')));
}

}  // namespace
}  // namespace vellbrim::pbsfake
