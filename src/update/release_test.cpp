/*
 * Exercises the offer rules, the download, the checks and staging against a fake manager, with
 * releases signed by keys made for the suite. ReleaseTest puts the suite's public key into the
 * global PublicKey before each test and restores the old one after it. A test that calls Fetch has
 * to call StartManager first. Stage really runs what it is given, so its releases are small shell
 * scripts, and failures are matched by message text, so rewording an error breaks tests.
 */
#include "update/release.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/encoding.h"
#include "core/files.h"
#include "testing/manager_fake/signing.h"
#include "testing/manager_fake/trusted.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::update {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;

using managerfake::SigningKey;

// A release file, signed and hashed by openssl and sha256sum.
struct Signed {
  std::string bytes;
  Command cmd;
};

// Size and hash describe exactly these bytes, so a test can break one thing at a time. A test that
// downloads must also hand the bytes to AddRelease under the offer's URL, "/releases/2.0" for
// version "2.0".
Signed signRelease(const TempDir& dir, const SigningKey& key, const std::string& bytes,
                   const std::string& version) {
  managerfake::SignedRelease sig = managerfake::SignRelease(dir, key, version, bytes);
  Signed s;
  s.bytes = bytes;
  s.cmd.Version = version;
  s.cmd.SHA256 = sig.sha256;
  s.cmd.Size = static_cast<int64_t>(bytes.size());
  s.cmd.Signature = sig.signature;
  s.cmd.URL = "/releases/" + version;
  return s;
}

// The script ignores its argument, and printed stands inside single quotes, so it must not hold
// one itself. The newline it adds is trimmed again by Stage.
std::string versionScript(const std::string& printed) {
  return "#!/bin/sh\nprintf '%s\\n' '" + printed + "'\n";
}

// The static keys are made once and shared by the suite; the other members are fresh for each
// test. Those are destroyed in reverse order, so the client goes before the fake it talks to, and
// the directory goes after both.
class ReleaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    key_ = new SigningKey(managerfake::MakeSigningKey(*keys_, "release"));
    other_ = new SigningKey(managerfake::MakeSigningKey(*keys_, "other"));
  }
  static void TearDownTestSuite() {
    delete other_;
    delete key_;
    delete keys_;
  }

  void SetUp() override {
    // Base64 turns each 3 bytes into 4 characters, rounded up: 32 bytes give 11 groups, so 44.
    ASSERT_EQ(key_->public_b64.size(), 44u);
    saved_key_ = PublicKey;
    PublicKey = key_->public_b64;
  }
  void TearDown() override { PublicKey = saved_key_; }

  // Starts the fake manager and registers an agent for its token.
  void StartManager() {
    auto f = managerfake::StartTrusted(env_, dir_ / "manager.pem");
    // ASSERT macros leave just this function on failure, so a test wraps the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    fake_ = std::move(*f);
    httpc::Options o;
    o.tls = httpc::SystemTrust(true);
    auto c = httpc::NewClient(std::move(o));
    ASSERT_TRUE(c.has_value());
    client_ = std::move(*c);
    httpc::Request req;
    req.method = "POST";
    req.url = fake_->URL() + "/api/v1/agent/register";
    req.headers = {{"Authorization", "Bearer enroll-token"}};
    req.body = "{}";
    req.max_body = 1 << 16;
    auto reg = client_->Do(Context::Background(), req);
    ASSERT_TRUE(reg.has_value()) << reg.error().Message();
    // With exactly one token known to the fake, front is the one this registration made.
    ASSERT_EQ(fake_->AgentTokens().size(), 1u);
    token_ = fake_->AgentTokens().front();
  }

  Result<std::string> Fetch(const Command& cmd, const std::string& suffix = "") {
    return Download(Context::Background(), *client_, fake_->URL() + suffix, token_, cmd);
  }

  static inline TempDir* keys_ = nullptr;
  static inline SigningKey* key_ = nullptr;
  static inline SigningKey* other_ = nullptr;
  std::string saved_key_;
  TempDir dir_;
  testsupport::EnvOverride env_;
  std::unique_ptr<managerfake::Fake> fake_;
  std::optional<httpc::Client> client_;
  std::string token_;
};

// Reads builtInPublicKey and not PublicKey, since the fixture replaces the latter during its
// tests.
TEST(ReleaseKey, DefaultBuildCarriesNoKey) {
  EXPECT_EQ(builtInPublicKey, "");
}

TEST_F(ReleaseTest, DownloadsVerifiesAndStages) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  Signed rel = signRelease(dir_, *key_, versionScript("1.2.3+build-7"), "1.2.3+build-7");
  fake_->AddRelease(rel.cmd.URL, rel.bytes);

  auto got = Fetch(rel.cmd, "///");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, rel.bytes);
  auto seen = fake_->Requests(managerfake::kReleases);
  ASSERT_EQ(seen.size(), 1u);
  // The three slashes Fetch added must be gone, leaving the offer's path as the request target.
  EXPECT_EQ(seen[0].target, rel.cmd.URL);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer " + token_);

  // A file left from an earlier stage keeps no mode of its own.
  const std::string exe = dir_ / "vellbrim";
  dir_.Write("vellbrim.new", "old");
  // The mode argument of open has no effect on an existing file, so finding 0755 below proves the
  // fchmod.
  ASSERT_EQ(::chmod((exe + ".new").c_str(), 0600), 0);
  auto staged = Stage(Context::Background(), exe, *got, rel.cmd.Version);
  ASSERT_TRUE(staged.has_value()) << staged.error().Message();
  EXPECT_EQ(*staged, exe + ".new");
  struct stat st{};
  ASSERT_EQ(::stat(staged->c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so these must be clear.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(managerfake::RunTool(*staged, {"version"}), "1.2.3+build-7\n");
}

TEST_F(ReleaseTest, DownloadFailures) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  Signed rel = signRelease(dir_, *key_, versionScript("2.0"), "2.0");

  // One byte past size fails the length check.
  fake_->AddRelease(rel.cmd.URL, rel.bytes + "x");
  // The body limit follows MaxSize and not the offer's Size, so the extra byte arrives and is
  // counted.
  auto longer = Fetch(rel.cmd);
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().Message(),
            fmt::format("size {}, expected {}", rel.bytes.size() + 1, rel.bytes.size()));

  // An error page is cut to 512 bytes and trimmed.
  const std::string page = "\n  " + std::string(600, 'p');
  fake_->Script(managerfake::kReleases, {404, page, {}, "text/html"});
  auto missing = Fetch(rel.cmd);
  ASSERT_FALSE(missing.has_value());
  // The first 512 bytes are a newline, two blanks and 509 letters; trimming removes the first
  // three.
  EXPECT_EQ(missing.error().Message(), "download: HTTP 404: " + std::string(509, 'p'));

  // Offers the checks refuse, or a URL the client refuses, send nothing.
  const size_t before = fake_->Requests().size();
  Command bad = rel.cmd;
  bad.URL = "releases/2.0";
  auto refused = Fetch(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "url must be a path on the manager");
  // validate looks at the first character alone, so this URL and the next pass it and are refused
  // by the client.
  bad.URL = "/releases/2.0 x";
  EXPECT_FALSE(Fetch(bad).has_value());
  bad.URL = "/releases/2.0\r\nX-Injected: 1";
  EXPECT_FALSE(Fetch(bad).has_value());
  EXPECT_EQ(fake_->Requests().size(), before);
}

TEST_F(ReleaseTest, VerifyChecksInOrder) {
  Signed rel = signRelease(dir_, *key_, "release body", "3.1");
  // The body is the same, so length and hash agree with rel and the signature alone differs; that
  // carries the case to the last check.
  Signed foreign = signRelease(dir_, *other_, "release body", "3.1");
  std::string flipped = rel.bytes;
  // Turns the fourth letter from 'e' to 'd' and keeps the length, so the size check passes and the
  // hash must catch it.
  flipped[3] ^= 0x01;
  auto upper = [](std::string s) {
    // toupper is undefined for most negative values, which a signed char can hold; hence the cast.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  auto with = [&](auto edit) {
    Command c = rel.cmd;
    edit(c);
    return c;
  };
  struct Case {
    const char* name;
    std::string data;
    Command cmd;
    std::string key;
    std::string want;  // "" passes
  };
  const std::string sigMsg = "signature does not verify: release not signed with the release key";
  const std::string keyMsg = "agent has no valid release public key";
  const std::string good = key_->public_b64;
  // A failing case leaves the earlier checks satisfied, so the message shows which one stopped it.
  // The blank in the key and the line end in the signature require a strict base64 decoder, and 31
  // and 63 bytes are one short of a key and a signature.
  const Case cases[] = {
      {"signed", rel.bytes, rel.cmd, good, ""},
      {"upper-case hex", rel.bytes, with([&](Command& c) { c.SHA256 = upper(c.SHA256); }), good,
       ""},
      {"flipped byte", flipped, rel.cmd, good, "sha256 mismatch"},
      {"extra byte", rel.bytes + "!", rel.cmd, good, "size 13, expected 12"},
      {"non-hex sha256", rel.bytes, with([](Command& c) { c.SHA256 = std::string(64, 'z'); }),
       good, "sha256 mismatch"},
      {"other key", rel.bytes, foreign.cmd, good, sigMsg},
      {"no key", rel.bytes, rel.cmd, "", keyMsg},
      {"short key", rel.bytes, rel.cmd, Base64Encode(std::string(31, 'k')), keyMsg},
      {"key with blank", rel.bytes, rel.cmd, good.substr(0, 20) + " " + good.substr(20), keyMsg},
      {"signature not base64", rel.bytes,
       with([](Command& c) { c.Signature = "!" + c.Signature.substr(1); }), good, sigMsg},
      {"signature with line end", rel.bytes,
       with([](Command& c) { c.Signature.insert(10, "\n"); }), good, sigMsg},
      {"signature cut", rel.bytes,
       with([](Command& c) { c.Signature = Base64Encode(std::string(63, 's')); }), good, sigMsg},
  };
  for (const Case& c : cases) {
    PublicKey = c.key;
    Error err = Verify(c.data, c.cmd);
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
}

TEST(ReleaseOffer, Validate) {
  const Command ok{.Version = "1.2.3+build-7",
                   .SHA256 = std::string(64, 'a'),
                   .Size = 10,
                   .Signature = "",
                   .URL = "/r"};
  auto with = [&](auto edit) {
    Command c = ok;
    edit(c);
    return c;
  };
  struct Case {
    const char* name;
    Command cmd;
    std::string want;
  };
  // Limits are tried on both sides: 32 and 33 characters, MaxSize (64 * 1048576 = 67108864) and
  // one more. A hash of 64 question marks passes, as just its length counts. The last case breaks
  // two rules and gets the version's message, the one checked first.
  const Case cases[] = {
      {"valid", ok, ""},
      {"33 characters", with([](Command& c) { c.Version = std::string(33, '1'); }),
       "bad version \"" + std::string(33, '1') + "\""},
      {"32 characters", with([](Command& c) { c.Version = std::string(32, '1'); }), ""},
      {"empty version", with([](Command& c) { c.Version = ""; }), "bad version \"\""},
      {"blank", with([](Command& c) { c.Version = "1.2 3"; }), "bad version \"1.2 3\""},
      {"non-ASCII", with([](Command& c) { c.Version = "1.\xc3\xa9"; }),
       "bad version \"1.\xc3\xa9\""},
      {"control byte", with([](Command& c) { c.Version = "1\n"; }), "bad version \"1\\n\""},
      {"short sha256", with([](Command& c) { c.SHA256.pop_back(); }), "bad sha256"},
      {"non-hex sha256", with([](Command& c) { c.SHA256 = std::string(64, '?'); }), ""},
      {"size 0", with([](Command& c) { c.Size = 0; }), "bad size 0"},
      {"size -1", with([](Command& c) { c.Size = -1; }), "bad size -1"},
      {"size over", with([](Command& c) { c.Size = MaxSize + 1; }), "bad size 67108865"},
      {"size max", with([](Command& c) { c.Size = MaxSize; }), ""},
      {"url not a path", with([](Command& c) { c.URL = "r"; }),
       "url must be a path on the manager"},
      {"url empty", with([](Command& c) { c.URL = ""; }), "url must be a path on the manager"},
      {"first rule first", with([](Command& c) { c.Version = ""; c.Size = 0; }),
       "bad version \"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.cmd.validate().Message(), c.want) << c.name;
}

TEST(ReleaseOffer, DecodeMatchesKeysWithoutCase) {
  auto j = nlohmann::json::parse(
      R"({"Version":"1.0","SHA256":"ab","size":5,"signature":"c2ln","URL":"/r","url":"/exact"})");
  auto c = DecodeCommand(j);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->Version, "1.0");
  // "ab" is too short for validate, yet it decodes: the offer rules are not applied here.
  EXPECT_EQ(c->SHA256, "ab");
  EXPECT_EQ(c->Size, 5);
  EXPECT_EQ(c->Signature, "c2ln");
  // Both "URL" and "url" are present; the exact key wins.
  EXPECT_EQ(c->URL, "/exact");
  EXPECT_FALSE(DecodeCommand(nlohmann::json::parse(R"({"size":"5"})")).has_value());
}

TEST(ReleaseStage, RefusesWhatDoesNotAnswerTheVersion) {
  TempDir dir;
  const std::string exe = dir / "vellbrim";
  struct Case {
    const char* name;
    std::string script;
    std::string want;
  };
  // The second script prints the right version and still fails on its status. The flood of 1000000
  // bytes exceeds the 4096-byte cap, and its message quotes the output, so just the start is
  // compared. The ELF text is split in two because "\x7fE" would be read as one longer hex escape.
  const Case cases[] = {
      {"other letter case", versionScript("V1.0"),
       "new binary reports version \"V1.0\", expected \"v1.0\""},
      {"exits non-zero", "#!/bin/sh\necho v1.0\nexit 3\n",
       "new binary does not run: exit status 3"},
      {"floods its output", "#!/bin/sh\nyes v1.0 | head -c 1000000\n",
       "new binary reports version"},
      {"not a program", "\x7f" "ELF garbage", "new binary does not run: "},
  };
  for (const Case& c : cases) {
    auto r = Stage(Context::Background(), exe, c.script, "v1.0");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.name << ": " << r.error().Message();
    EXPECT_NE(::access((exe + ".new").c_str(), F_OK), 0) << c.name;
  }

  // A program that hangs is stopped at the caller's deadline and removed.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  // exec replaces the shell with sleep, so the process started is the one that hangs; the 300 ms
  // deadline falls well before Stage's own 30 s.
  auto hung = Stage(ctx, exe, "#!/bin/sh\nexec sleep 60\n", "v1.0");
  cancel(Error());
  ASSERT_FALSE(hung.has_value());
  EXPECT_TRUE(hung.error().Message().starts_with("new binary does not run: "))
      << hung.error().Message();
  EXPECT_NE(::access((exe + ".new").c_str(), F_OK), 0);

  // A folder that is missing cannot take the file.
  auto nowhere = Stage(Context::Background(), dir / "missing/vellbrim", "x", "v1.0");
  ASSERT_FALSE(nowhere.has_value());
  // The slash operator binds tighter than +, so the path is joined before "write " goes in front.
  EXPECT_TRUE(nowhere.error().Message().starts_with("write " + dir / "missing/vellbrim.new: "))
      << nowhere.error().Message();
}

}  // namespace
}  // namespace vellbrim::update
