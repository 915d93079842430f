/*
 * Covers the namespace rules by themselves, then the client calls against a scripted HTTP handler,
 * then whole sessions against the fake PBS server. The scripted tests look at the recorded
 * requests, because what is sent, in which order and whether anything is sent at all matters as
 * much as the result. The last test uses a server that keeps state, so levels made by one call are
 * found by the next. An Error tests true when it is set, so EXPECT_FALSE on one means success.
 */
#include "pbs/namespace.h"

#include <gtest/gtest.h>

#include "core/gotext.h"
#include "pbs/api.h"
#include "pbs/backup_writer.h"
#include "pbs/fake_session_test.h"
#include "pbs/test_server_test.h"

namespace vellbrim::pbs {
namespace {

using testing::Request;
using testing::Response;
using testing::ServerTest;

TEST(NamespaceRulesTest, Validate) {
  for (std::string ok : {"a", "a/b", "client/host/x"}) EXPECT_FALSE(ValidateNamespace(ok)) << ok;
  // Each of these has at least one empty part, and the message quotes the path as it was given,
  // slashes included.
  for (std::string bad : {"", "/a", "a/", "a//b", "/"}) {
    EXPECT_EQ(ValidateNamespace(bad).Message(),
              "pbs.namespace \"" + bad +
                  "\": use the form client/host, without leading, trailing or double slashes");
  }
}

TEST(NamespaceRulesTest, EveryLevelIsANameTheServerAccepts) {
  const std::string max_level(32, 'x');
  // These sit on the limits: "_" as first character with "." and "-" further in, a level of
  // exactly 32 characters, and a path of exactly seven levels.
  for (const std::string& ok : {std::string("_a/B.9-x"), max_level, std::string("a/b/c/d/e/f/g")}) {
    EXPECT_FALSE(ValidateNamespace(ok)) << ok;
  }
  struct Case {
    std::string ns;
    std::string level;
  };
  // The second field is the level the message must name, which is the first bad one in the path.
  // In the second case both levels are non-ASCII and the first is reported; in the sixth the level
  // has 33 characters, one too many.
  const std::vector<Case> cases = {
      {"a b", "a b"}, {"\xc3\xa4/\xc3\xb6", "\xc3\xa4"}, {"-dash", "-dash"}, {"a/../b", ".."},
      {"a/.hidden", ".hidden"}, {"a/" + max_level + "y", max_level + "y"}, {"a\\b", "a\\b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateNamespace(c.ns).Message(),
              "pbs.namespace " + Quote(c.ns) + ": level " + Quote(c.level) +
                  " is not a valid name: use 1 to 32 letters, digits, \"_\", \"-\" or \".\", "
                  "starting with a letter, a digit or \"_\"")
        << c.ns;
  }
  // Each of the eight levels is a good name, so the depth check is the one that answers.
  EXPECT_EQ(ValidateNamespace("a/b/c/d/e/f/g/h").Message(),
            "pbs.namespace \"a/b/c/d/e/f/g/h\": 8 levels, the server allows at most 7");
}

TEST(NamespaceRulesTest, Writable) {
  EXPECT_FALSE(CheckWritableNamespace("c/h", false, "h"));
  // Allowing the root does not excuse a malformed path.
  EXPECT_TRUE(CheckWritableNamespace("c//h", true, "h"));
  EXPECT_FALSE(CheckWritableNamespace("", true, "h"));
  std::string msg = CheckWritableNamespace("", false, "").Message();
  EXPECT_TRUE(msg.starts_with("pbs.namespace is empty: refusing to back up into the datastore root"));
  // Without a host the hint falls back to "this-host", so the suggested namespace still reads as a
  // full path.
  EXPECT_NE(msg.find("\"<client>/this-host\""), std::string::npos) << msg;
  EXPECT_NE(CheckWritableNamespace("", false, "hv01").Message().find("\"<client>/hv01\""),
            std::string::npos);
}

// A server holding a set of namespaces, listed as full paths or as a last
// level with its parent.
class NamespaceTest : public ServerTest {
 protected:
  // Every GET gets the same listing, even after a POST, and every other request succeeds. The
  // listing is captured by value because the handler runs after Serve has returned.
  void Serve(std::string listing) {
    handler_->rest = [listing](const Request& req) {
      if (req.method == "GET") return Response{.body = listing};
      return Response{.body = R"({"data":null})"};
    };
  }
  // Keeps the requests in the order they arrived, which the tests use to check that parents are
  // created first.
  std::vector<Request> Posts() {
    std::vector<Request> out;
    for (auto& r : handler_->requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }
};

TEST_F(NamespaceTest, EnsureCreatesMissingLevelsTopFirst) {
  // The listing holds the root and "a", so two of the three levels are missing.
  Serve(R"({"data":[{"ns":""},{"ns":"a"}]})");
  CreatedNamespaces r = MakeClient().EnsureNamespace(Context::Background(), "/a/b/c/");
  ASSERT_FALSE(r.err) << r.err.Message();
  // The result gives full paths, while the requests below carry the last level as the name and the
  // full path above it as the parent.
  EXPECT_EQ(r.levels, (std::vector<std::string>{"a/b", "a/b/c"}));
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/api2/json/admin/datastore/store1/namespace");
  EXPECT_EQ(posts[0].query, (decltype(posts[0].query){{"name", "b"}, {"parent", "a"}}));
  EXPECT_EQ(posts[1].query, (decltype(posts[1].query){{"name", "c"}, {"parent", "a/b"}}));
}

TEST_F(NamespaceTest, EnsureSendsNothingWhenAllExist) {
  // "b" under parent "a" counts as "a/b" too.
  Serve(R"({"data":[{"ns":"a"},{"ns":"b","parent":"a"}]})");
  CreatedNamespaces r = MakeClient().EnsureNamespace(Context::Background(), "a/b");
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.levels.empty());
  EXPECT_TRUE(Posts().empty());
}

TEST_F(NamespaceTest, EnsureReturnsLevelsCreatedBeforeAFailure) {
  // The listing is empty, "a" can be created, and the request for "b" is refused with 403.
  handler_->rest = [](const Request& req) {
    if (req.method == "GET") return Response{.body = R"({"data":[]})"};
    for (auto& [k, v] : req.query) {
      if (k == "name" && v == "b") return Response{.status = 403, .body = "no permission"};
    }
    return Response{.body = R"({"data":null})"};
  };
  CreatedNamespaces r = MakeClient().EnsureNamespace(Context::Background(), "a/b/c");
  // "a" stays in the result although the call failed, and the server's status can still be read
  // from the error.
  EXPECT_EQ(r.levels, std::vector<std::string>{"a"});
  const APIError* api = As<APIError>(r.err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 403);
  // "//" normalises to nothing, and the root is not something to create.
  EXPECT_EQ(MakeClient().EnsureNamespace(Context::Background(), "//").err.Message(),
            "namespace is empty");
}

TEST_F(NamespaceTest, EnsureRefusesAnInvalidNameBeforeAnyRequest) {
  Serve(R"({"data":[]})");
  // The outer slashes are stripped before the check, so the error is about ".." and not about the
  // form of the path.
  CreatedNamespaces r = MakeClient().EnsureNamespace(Context::Background(), "/a/../b/");
  EXPECT_TRUE(r.levels.empty());
  EXPECT_NE(r.err.Message().find("level \"..\" is not a valid name"), std::string::npos)
      << r.err.Message();
  // Not even the listing was fetched.
  EXPECT_TRUE(handler_->requests().empty());
}

TEST_F(NamespaceTest, Exists) {
  // "c/h" is listed in two parts, so finding it depends on listNamespaces joining them.
  Serve(R"({"data":[{"ns":"c"},{"ns":"h","parent":"c"}]})");
  for (auto [ns, want] : {std::pair{"c/h", true}, {"/c/h/", true}, {"c/x", false}, {"", true}}) {
    auto got = MakeClient(ns).NamespaceExists(Context::Background());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want) << ns;
  }
}

TEST_F(NamespaceTest, RootExistsWithoutAsking) {
  // "/" is the root too once it is normalised.
  for (std::string ns : {"", "/"}) {
    auto got = MakeClient(ns).NamespaceExists(Context::Background());
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got);
  }
  EXPECT_TRUE(handler_->requests().empty());
}

// Against the fake server, which refuses a namespace with a leading or
// trailing "/": every call sends the same normalised path.
TEST(NamespaceServerTest, NestedLevelsAndTheirSnapshots) {
  testing::FakePbs fake;
  const Context ctx = Context::Background();
  Client root = fake.NewTestClient();
  CreatedNamespaces made = root.EnsureNamespace(ctx, "a/b/c");
  ASSERT_FALSE(made.err) << made.err.Message();
  EXPECT_EQ(made.levels, (std::vector<std::string>{"a", "a/b", "a/b/c"}));
  // "a" and "a/b" were made by the call before, so just the new last level is created and
  // reported.
  made = root.EnsureNamespace(ctx, "/a/b/d/");
  ASSERT_FALSE(made.err) << made.err.Message();
  EXPECT_EQ(made.levels, std::vector<std::string>{"a/b/d"});
  EXPECT_TRUE(root.EnsureNamespace(ctx, "a/b").levels.empty());

  // "c" exists beneath "a/b" alone, so "a/c" must not be found.
  for (auto [ns, want] : {std::pair{"a/b/c", true}, {"/a/b/", true}, {"a/c", false}}) {
    auto got = fake.NewTestClient(testing::FakePbs::kSecret, ns).NamespaceExists(ctx);
    ASSERT_TRUE(got.has_value()) << ns << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << ns;
  }

  // The slashes in the configured namespace must not reach the server in the session or in the
  // listing.
  Client nested = fake.NewTestClient(testing::FakePbs::kSecret, "/a/b/");
  auto w = StartBackup(nested, ctx, "host", "h1", testing::At(testing::kTime));
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  ASSERT_FALSE((*w)->UploadBlob(ctx, "conf.blob", "x"));
  ASSERT_FALSE((*w)->Finish(ctx));
  auto listed = nested.ListSnapshots(ctx, "", "");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].Finished());
  // The snapshot belongs to "a/b", so a listing of the root does not show it.
  auto at_root = root.ListSnapshots(ctx, "", "");
  ASSERT_TRUE(at_root.has_value()) << at_root.error().Message();
  EXPECT_TRUE(at_root->empty());
}

}  // namespace
}  // namespace vellbrim::pbs
