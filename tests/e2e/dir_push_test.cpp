// dir-push of packs that dir-backup built, to the fake server run as its own
// process.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/dirjob.h"

namespace vellbrim::e2e {
namespace {

// Pushes a pack to a fake backup server through the dir-push command and checks its report, its
// log and its refusals. A test starts a FakeServer on a folder of store_, lets Configure write
// that server's address, fingerprint and credentials to config.json, and then calls Push, which
// names the file with -config. Configure therefore has to run after the server is up and before
// the first Push. Build supplies the pack and catalogue.
class DirPushTest : public DirJobTest {
 protected:
  // targets: the configuration's "targets" object, "{}" for none.
  void Configure(const FakeServer& server, const std::string& targets = "{}") {
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before a command can read it. Opening it also truncates it, which lets a test call Configure
    // again for another set of targets. The targets text goes in as raw JSON and must be valid as
    // it stands.
    std::ofstream(Config()) << "{\"pbs\": {\"server\": \"" << server.address()
                            << "\", \"datastore\": \"store1\", \"auth_id\": \""
                            << FakeServer::kTokenID << "\", \"secret\": \"" << FakeServer::kSecret
                            << "\", \"fingerprint\": \"" << server.fingerprint()
                            << "\"}, \"targets\": " << targets << "}";
  }
  std::string Config() const { return home_ / "config.json"; }

  RunResult Push(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"dir-push", "-pack",  Pack(), "-catalog", Catalog(),
                                     "-id",      "job1",   "-config", Config()};
    // Extra flags go after the fixed ones, so a test can add to the command line without repeating
    // it.
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(std::move(args));
  }

  // A fixture member outlives the locals of a test body, so the folder is still there while the
  // server shuts down.
  TempDir store_;
};

TEST_F(DirPushTest, BackupThenPushThenUnchanged) {
  FakeServer server(store_ / "ds");
  Configure(server);
  Build(1);
  // A step of 4 MiB is small enough to split this pack, which is what makes the three snapshots
  // expected below.
  RunResult r = Push({"-commit-every", "4m"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const int64_t pack = static_cast<int64_t>(std::filesystem::file_size(Host("tree.pack")));
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Six lines, counting the empty one after the "uploading" line.
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "uploading C:\\job\\tree.pack as host/job1 to " + server.address() +
                          "/store1 (commit every 4m)");
  EXPECT_EQ(lines[1], "");
  EXPECT_TRUE(lines[2].starts_with("uploaded " + std::to_string(pack) + " bytes in 3 snapshot(s) in "))
      << lines[2];
  EXPECT_TRUE(lines[2].ends_with("s")) << lines[2];
  EXPECT_EQ(lines[3], "  resumed from 0 bytes");
  // 18 is the length of "  pack generation " and 32 that of the value after it; the value itself
  // differs from run to run and is not compared.
  EXPECT_TRUE(lines[4].starts_with("  pack generation ") && lines[4].size() == 18 + 32) << lines[4];
  EXPECT_TRUE(lines[5].starts_with("  chunks uploaded ") && lines[5].find(", reused ") != std::string::npos)
      << lines[5];
  EXPECT_NE(r.err.find("level=INFO msg=\"committed a snapshot\""), std::string::npos) << r.err;

  // The second push meets the data the first one left on the server. It resumes at the full pack
  // size, with nothing more to send, and still reports one snapshot.
  r = Push();
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("in 1 snapshot(s)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  resumed from " + std::to_string(pack) + " bytes\n"), std::string::npos);
  EXPECT_NE(r.err.find("the pack has not changed"), std::string::npos) << r.err;
}

TEST_F(DirPushTest, UsageAndFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // 2 for a command line that is refused, 1 for a run that fails later.
    int code;
    std::string err;  // the start of standard error's last line
  };
  const std::string usage =
      "usage: vellbrim dir-push -pack <file> -catalog <file> -id <backup-id> [-commit-every 2G]";
  const std::vector<Case> cases = {
      {"no id", {"dir-push", "-pack", Pack(), "-catalog", Catalog()}, 2, usage},
      // Refused before the configuration, which does not exist, is read.
      {"zero step",
       {"dir-push", "-pack", Pack(), "-catalog", Catalog(), "-id", "j", "-commit-every", "0",
        "-config", home_ / "none.json"},
       2, "commit-every: \"0\" is not a positive size"},
      // A unit the reading does not know is no size, not a step of 2 bytes.
      {"unknown unit",
       {"dir-push", "-pack", Pack(), "-catalog", Catalog(), "-id", "j", "-commit-every", "2GB",
        "-config", home_ / "none.json"},
       2, "commit-every: \"2GB\" is not a size"},
      // Nor is a number with separators a step of 2 bytes.
      {"separators",
       {"dir-push", "-pack", Pack(), "-catalog", Catalog(), "-id", "j", "-commit-every",
        "2,147,483,648", "-config", home_ / "none.json"},
       2, "commit-every: \"2,147,483,648\" is not a size"},
      {"no config",
       {"dir-push", "-pack", Pack(), "-catalog", Catalog(), "-id", "j", "-commit-every", "512m",
        "-config", home_ / "none.json"},
       1, "cannot read the config: "},
  };
  // Nothing has been built or configured at this point, so these cases also fix the order of the
  // checks: flags first, then the configuration. "512m" is a valid size, and that case gets as far
  // as the missing file.
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    EXPECT_TRUE(LastLine(r.err).starts_with(c.err)) << c.name << ": " << r.err;
  }

  Build(1);
  FakeServer server(store_ / "ds",
                    {"-refuse", "upgrade-backup:1:400:backup owner check failed (a != b)"});
  Configure(server);
  // Both pushes fail while starting the backup and share the start of the message. What differs is
  // the reason, which must reach the user: the server's own text for the plain push, the rejected
  // type for the other.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"-type", "bogus"}}) {
    RunResult r = Push(extra);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(LastLine(r.err).starts_with("upload failed: start backup ")) << r.err;
    EXPECT_NE(r.err.find(extra.empty() ? "backup owner check failed" : "bogus"),
              std::string::npos)
        << r.err;
  }
}

TEST_F(DirPushTest, TheDestinationThatHoldsThePack) {
  FakeServer server(store_ / "ds");
  Build(1);
  struct Case {
    const char* name;
    std::string targets;
    std::string out;  // the first line of standard output
    std::string err;  // in standard error
  };
  const std::string uploading = "uploading C:\\job\\tree.pack as host/job1";
  // Backslashes are doubled for JSON, not for C++, since these are raw strings. In the first case
  // both roots contain the pack; "C:\job\" is the longer and wins, and is reported without its
  // trailing backslash. In the second, "plain" has five characters, a length that base64 cannot
  // have.
  const std::vector<Case> cases = {
      {"nested roots: the longer",
       R"({"outer": {"type": "local", "root": "C:\\"}, "inner": {"type": "local", "root": "C:\\job\\"}})",
       "using destination inner as C:\\job, in its own logon session", ""},
      {"a share whose password is not this machine's",
       R"({"nas": {"type": "smb", "root": "C:\\job", "username": "bob", "secret": "plain"}})",
       uploading,
       "note: destination nas: stored share secret is not valid base64"},
      {"none holds it", R"({"other": {"type": "local", "root": "C:\\tree"}})", uploading, ""},
  };
  for (const Case& c : cases) {
    // One server serves all three cases; the configuration alone is rewritten.
    Configure(server, c.targets);
    RunResult r = Push();
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out)) << c.name << ": " << r.out;
    if (c.err.empty()) {
      EXPECT_EQ(r.err.find("note:"), std::string::npos) << c.name << ": " << r.err;
    } else {
      // An unusable secret is no failure: the push goes on and the note says with which access.
      // The secret's own text must not turn up in the output.
      EXPECT_TRUE(r.err.starts_with(c.err)) << c.name << ": " << r.err;
      EXPECT_NE(r.err.find(", so C:\\job\\tree.pack is reached with this host's own access\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("plain"), std::string::npos) << r.err;
    }
    // The line has to be at the very start of the output, position 0, or absent altogether.
    EXPECT_EQ(r.out.find("using destination"), c.out.starts_with("using") ? 0 : std::string::npos)
        << c.name;
  }
}

}  // namespace
}  // namespace vellbrim::e2e
