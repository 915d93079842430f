/*
 * Checks how server addresses are normalised and judged, which settings NewClient demands, and how
 * a built client encodes its token header and snapshot query. Expected texts are compared exactly,
 * apart from one checked by its ending, so a reworded error message fails here.
 */
#include "pbs/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vellbrim::pbs {
namespace {

Config Cfg(std::string auth, std::string secret, std::string ns = "") {
  return Config{.Server = "h", .Datastore = "d", .Namespace = std::move(ns),
                .AuthID = std::move(auth), .Secret = std::move(secret), .Fingerprint = ""};
}

TEST(NormalizeAddressTest, AddsDefaultPortAndKeepsGivenOnes) {
  struct Case {
    std::string in, addr, host, port;
  };
  // An address with several colons and no brackets is taken whole as an IPv6 host, so "fe80::1"
  // gets the default port rather than port 1. Brackets appear in addr but not in host.
  const Case cases[] = {
      {"pbs.example", "pbs.example:8007", "pbs.example", "8007"},
      {"pbs.example:9000", "pbs.example:9000", "pbs.example", "9000"},
      {"10.0.0.1", "10.0.0.1:8007", "10.0.0.1", "8007"},
      {"fe80::1", "[fe80::1]:8007", "fe80::1", "8007"},
      {"[fe80::1]:8443", "[fe80::1]:8443", "fe80::1", "8443"},
      {"[fe80::1]", "[fe80::1]:8007", "fe80::1", "8007"},
  };
  for (const Case& c : cases) {
    Address a = normalizeAddress(c.in);
    EXPECT_EQ(a.addr, c.addr) << c.in;
    EXPECT_EQ(a.host, c.host) << c.in;
    EXPECT_EQ(a.port, c.port) << c.in;
  }
}

// A port the dialler would wrap to another (101447 is 35911 in 16 bits)
// or a host with blanks never reaches a connection.
TEST(CheckServerTest, RefusesWhatNoDiallerShouldSee) {
  // An empty second field means acceptance. Ports 1 and 65535 are the ends of the range, and both
  // pass.
  const std::pair<const char*, const char*> cases[] = {
      {"pbs.example", ""},
      {"pbs.example:8007", ""},
      {"[fe80::1]:65535", ""},
      {"fe80::1", ""},
      {"pbs.example:1", ""},
      {"127.0.0.1:101447", "port 101447 is out of range (1-65535)"},
      {"127.0.0.1:99999", "port 99999 is out of range (1-65535)"},
      {"127.0.0.1:0", "port 0 is out of range (1-65535)"},
      {"[::1]:70000", "port 70000 is out of range (1-65535)"},
      {"pbs:http", "port \"http\" is not a number"},
      {"pbs:", "port \"\" is not a number"},
      {"pbs example", "\"pbs example\" has blanks or control characters"},
      {"pbs\n:8007", "\"pbs\\n:8007\" has blanks or control characters"},
  };
  for (auto [server, want] : cases) {
    EXPECT_EQ(CheckServer(server).Message(), want) << server;
  }
  Config c = Cfg("a@pbs!t", "s");
  c.Server = "127.0.0.1:101447";
  EXPECT_EQ(NewClient(c).error().Message(), "pbs.server: port 101447 is out of range (1-65535)");
}

TEST(NewClientTest, RequiresSettingsAndValidFingerprint) {
  Config ok = Cfg("a@pbs!t", "s");
  EXPECT_TRUE(NewClient(ok).has_value());
  // Pointers to members let one loop blank a different required setting in each round, so the
  // message must name that key alone.
  const std::pair<std::string Config::*, const char*> keys[] = {
      {&Config::Server, "pbs.server"},
      {&Config::Datastore, "pbs.datastore"},
      {&Config::AuthID, "pbs.auth_id"},
      {&Config::Secret, "pbs.secret"}};
  for (auto [clear, key] : keys) {
    Config c = ok;
    c.*clear = "";
    auto r = NewClient(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              fmt::format("pbs: server, datastore, auth_id and secret are required (missing: {})",
                          key));
  }
  Config none;
  EXPECT_TRUE(NewClient(none).error().Message().ends_with(
      "(missing: pbs.server, pbs.datastore, pbs.auth_id, pbs.secret)"));
  Config bad = ok;
  // Two hex bytes are too few for a SHA-256, which has 32.
  bad.Fingerprint = "ab:cd";
  auto r = NewClient(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "pbs: invalid fingerprint \"ab:cd\"");
}

TEST(ClientTest, AuthHeaderEscapesOnlyTheSecret) {
  // The id keeps its blank, while in the secret "/" becomes %2F, the blank %20 and "%" %25; "+",
  // ":", "=" and "@" stay as they are.
  auto c = NewClient(Cfg("root@pam!t 1", "a/b c+d:e=f@g%"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->authHeader(), "PBSAPIToken=root@pam!t 1:a%2Fb%20c+d:e=f@g%25");
}

TEST(ClientTest, SnapshotQueryOrderAndNamespace) {
  auto root = NewClient(Cfg("a", "s"));
  ASSERT_TRUE(root.has_value());
  // Keys come out sorted and a blank turns into "+", unlike the %20 of the token header. The root
  // namespace sends no ns key.
  EXPECT_EQ(httpc::EncodeForm(root->snapshotQuery({"vm", "web 1", 1700000000})),
            "backup-id=web+1&backup-time=1700000000&backup-type=vm&debug=false&store=d");
  // Slashes at either end of the namespace are dropped, so "/c/h/" goes out as "c/h".
  auto nested = NewClient(Cfg("a", "s", "/c/h/"));
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->snapshotQuery({"vm", "x", 1}).at("ns"), std::vector<std::string>{"c/h"});
}

}  // namespace
}  // namespace vellbrim::pbs
