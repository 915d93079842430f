// Commands that must refuse before they do harm: a wrong setting or
// argument is named before any connection, any request or any file is made,
// and output that cannot be written is a failure.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/dirjob.h"
#include "tests/e2e/pbs_fixture.h"

namespace vellbrim::e2e {
namespace {

class RefusalsTest : public PbsFixture {
 protected:
  std::string ConfigPath() { return dir_ / "vellbrim/config.json"; }

  void WriteConfig(const std::string& json) {
    fs::create_directories(dir_ / "vellbrim");
    std::ofstream(ConfigPath()) << json;
  }

  // vellbrim run from folder cwd, its standard output on /dev/full when
  // full is set.
  RunResult RunIn(const std::string& cwd, const std::vector<std::string>& args, bool full = false) {
    platform::ProcessOptions opts;
    opts.program = "/bin/sh";
    opts.args = {"-c", full ? "exec \"$0\" \"$@\" >/dev/full" : "exec \"$0\" \"$@\"",
                 VB_VELLBRIM_EXE};
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    opts.env = {{"ProgramData", dir_.path()}, {"TZ", "UTC"}};
    opts.dir = cwd;
    opts.timeout = std::chrono::minutes(1);
    return RunToEnd(opts);
  }
};

TEST_F(RefusalsTest, WrongSettingsAndArgumentsAreRefusedBeforeHarm) {
  // A small tree, packed with a relative -pack, -root and -catalog: the
  // catalogue and pack the read commands below use.
  fs::create_directories(dir_ / "tree/sub");
  std::ofstream(dir_ / "tree/a.txt") << "alpha\n";
  std::ofstream(dir_ / "tree/sub/b.txt") << "beta\n";
  RunResult built = RunIn(dir_.path(), {"dir-backup", "-root", "tree", "-pack", "job/b.pack",
                                        "-catalog", "job/c.db"});
  ASSERT_EQ(built.code, 0) << built.err;
  // A host path has no volume, so no note about its change journal; the
  // last progress line comes once.
  EXPECT_EQ(built.out.find("note: no change journal"), std::string::npos) << built.out;
  const size_t last = built.out.find("  packed 2/2 files\n");
  EXPECT_NE(last, std::string::npos) << built.out;
  EXPECT_EQ(built.out.find("  packed 2/2 files\n", last + 1), std::string::npos) << built.out;
  const std::string pack = dir_ / "job/b.pack";
  const std::string catalogue = dir_ / "job/c.db";
  ASSERT_TRUE(fs::exists(pack));

  const std::string image = MakeImage("disk.img", kMiB);
  const std::string pbs_tail = "\", \"datastore\": \"store1\", \"auth_id\": \"" +
                               std::string(FakeServer::kTokenID) + "\", \"secret\": \"" +
                               FakeServer::kSecret + "\"}, \"allow_root_namespace\": true}";
  auto pbsConfig = [&](const std::string& server) { return "{\"pbs\": {\"server\": \"" + server + pbs_tail; };
  auto managerConfig = [](const std::string& url) {
    return "{\"report\": {\"url\": \"" + url + "\"}}";
  };
  // A reply a file: URL would have read as the manager's.
  std::ofstream(dir_ / "reply.json")
      << R"({"ok": true, "agent_token": "stolen", "status": "pending", "assigned": false})";
  const std::string typo = dir_ / "typo.db";
  const std::string out_failed = "error: write the command's output: standard output failed";

  struct Case {
    std::string name;
    std::string config;  // written first when not empty
    std::vector<std::string> args;
    std::string err;                  // the last line of standard error
    std::vector<std::string> absent;  // what the run must not create
    bool full = false;                // standard output on /dev/full
  };
  const std::vector<Case> cases = {
      {"fingerprint port out of range", "", {"fingerprint", "127.0.0.1:99999"},
       "error: server: port 99999 is out of range (1-65535)", {}},
      {"configured port out of range", pbsConfig("127.0.0.1:101447"),
       {"image-backup", "-id", "d", "-archive", "a.img.fidx", "-file", image},
       "error: " + ConfigPath() + ": pbs.server: port 101447 is out of range (1-65535)",
       {dir_ / "datastore/host"}},
      {"configured server with a blank", pbsConfig("pbs 1"), {"check"},
       "error: " + ConfigPath() + ": pbs.server: \"pbs 1\" has blanks or control characters", {}},
      {"manager URL that reads a file", managerConfig("file://" + (dir_ / "reply.json")),
       {"enroll"},
       "error: report: url \"file://" + (dir_ / "reply.json") + "\" must be http or https", {}},
      {"manager URL on ftp", managerConfig("ftp://" + server_.address() + "/"), {"config"},
       "error: report: url \"ftp://" + server_.address() + "/\" must be http or https", {}},
      {"manager URL without a host", managerConfig("http:///api"), {"enroll"},
       "error: report: url \"http:///api\" has no host", {}},
      {"version to a full disk", "", {"version"}, out_failed, {}, true},
      {"help to a full disk", "", {"help"}, out_failed, {}, true},
      {"fingerprint to a full disk", "", {"fingerprint", server_.address()}, out_failed, {}, true},
      {"dir-cat to a full disk", "", {"dir-cat", "-catalog", catalogue}, out_failed, {}, true},
      {"dir-restore -list to a full disk", "",
       {"dir-restore", "-pack", pack, "-catalog", catalogue, "-list"}, out_failed, {}, true},
      {"dir-cat of a catalogue not there", "", {"dir-cat", "-catalog", typo},
       "cannot open the catalogue: open the catalogue " + typo +
           " for reading: No such file or directory",
       {typo}},
      {"dir-restore of a catalogue not there", "",
       {"dir-restore", "-pack", pack, "-catalog", typo, "-list"},
       "open the catalogue " + typo + " for reading: No such file or directory", {typo}},
      {"dir-backup of an unknown format", "",
       {"dir-backup", "-root", dir_ / "tree", "-pack", dir_ / "new/b.pack", "-catalog",
        dir_ / "new/c.db", "-format", "3"},
       "packing failed: pack format 3 is not one this agent can write", {dir_ / "new"}},
      {"dir-backup into a folder as its pack", "",
       {"dir-backup", "-root", dir_ / "tree", "-pack", dir_ / "tree", "-catalog",
        dir_ / "new/c.db"},
       "packing failed: the pack " + (dir_ / "tree") + " is a folder, not a file",
       {dir_ / "new"}},
      {"image-restore into a folder", "",
       {"image-restore", "-id", "d", "-archive", "a.img.fidx", "-file", dir_ / "tree"},
       "error: -file " + (dir_ / "tree") + " is a folder: give the path of the file to write", {}},
      // Each per-file restore refuses a folder as its output before it
      // reads the pack, the snapshot or the job folder.
      {"dir-restore into a folder", "",
       {"dir-restore", "-pack", pack, "-catalog", catalogue, "-path", "a.txt", "-out",
        dir_ / "tree"},
       "restore failed: -out " + (dir_ / "tree") + " is a folder: give the path of the file to write",
       {}},
      {"dir-restore-pbs into a folder", "",
       {"dir-restore-pbs", "-id", "d", "-path", "a.txt", "-out", dir_ / "tree"},
       "restore failed: -out " + (dir_ / "tree") + " is a folder: give the path of the file to write",
       {}},
      {"dir-restore-local into a folder", "",
       {"dir-restore-local", "-dir", dir_ / "job", "-path", "a.txt", "-out", dir_ / "tree"},
       "restore failed: -out " + (dir_ / "tree") + " is a folder: give the path of the file to write",
       {}},
      {"image-backup with a bad archive name", "",
       {"image-backup", "-id", "d", "-archive", "a b.img.fidx", "-file", image},
       "error: image archive name \"a b.img.fidx\" is not valid: use letters, digits, \"_\", \"-\" "
       "or \".\", starting with a letter, a digit or \"_\"",
       {dir_ / "datastore/host"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.config.empty()) {
      Configure("", true);
    } else {
      WriteConfig(c.config);
    }
    const std::string config_before = Slurp(ConfigPath());
    RunResult r = RunIn(dir_.path(), c.args, c.full);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(LastLine(r.err), c.err) << r.err;
    for (const std::string& path : c.absent) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_EQ(Slurp(ConfigPath()), config_before);
  }
}

// The server refuses a snapshot that is not newer than the group's last:
// a second run in the same second is told to wait for the next.
TEST_F(RefusalsTest, ASecondImageBackupInOneSecondSaysWhy) {
  Configure("", true);
  const std::string image = MakeImage("disk.img", kMiB);
  const std::vector<std::string> args = {"image-backup", "-id", "d", "-archive", "a.img.fidx",
                                         "-file", image};
  // Both runs start in one second unless the machine is very slow: each
  // try begins right after a second starts.
  for (int attempt = 0; attempt < 5; attempt++) {
    const auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) +
                                  std::chrono::milliseconds(5));
    ASSERT_EQ(Cmd(args).code, 0);
    RunResult second = Cmd(args);
    if (second.code == 0) continue;
    EXPECT_EQ(LastLine(second.err),
              "error: start backup host/d: pbs: HTTP 400: backup timestamp is older than last "
              "backup. (a snapshot of "
              "host/d already exists at this second; run again a second later)");
    return;
  }
  ADD_FAILURE() << "no two runs fell in one second";
}

}  // namespace
}  // namespace vellbrim::e2e
