// The PBS commands against the fake server: output, errors and an image
// round trip.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tests/e2e/pbs_fixture.h"

namespace vellbrim::e2e {
namespace {

namespace fs = std::filesystem;

using PbsCommandsTest = PbsFixture;

// Runs vellbrim commands through Cmd and compares exit code, standard output and standard error
// with what the fake server's state should produce. The tests in PbsCommandsTest share the
// fixture's folder dir_, which holds the config, the datastore, the images and the logs, so a
// later command sees what an earlier one left. Configure has to come first wherever a test needs a
// config, because UseServer and the tests that edit the config search its text for values already
// there. A second FakeServer opened on the same datastore injects a fault into data that the
// healthy server_ stored.
TEST_F(PbsCommandsTest, FingerprintShowsTheCertificate) {
  RunResult r = Cmd({"fingerprint", server_.address()});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string fp;
  // FullMatch pins the entire output, and since a dot does not match a newline, each field has to
  // stay on its own line. The last group captures the printed fingerprint.
  ASSERT_TRUE(RE2::FullMatch(
      r.out, "subject:     .+\nissuer:      .+\nnot after:   [0-9]{4}-[0-9]{2}-[0-9]{2}\nfingerprint: (.+)\n",
      &fp))
      << r.out;
  EXPECT_EQ(fp, server_.fingerprint());
}

// A usable connection and a usable target are judged apart: the root namespace gives exit code 0
// with a warning, a namespace the server lacks gives exit code 1.
TEST_F(PbsCommandsTest, CheckReportsConnectionAndNamespaceWarnings) {
  Configure("");
  RunResult root = Cmd({"check"});
  ASSERT_EQ(root.code, 0) << root.err;
  // Only the start is compared, so the reason given after "refuse to run: " can be reworded. The
  // search below still rules out one reason, a missing namespace.
  EXPECT_TRUE(root.out.starts_with("OK: connected to " + server_.address() +
                                   ", datastore \"store1\", namespace \"\", 0 snapshots visible\n"
                                   "WARNING: backups will refuse to run: "))
      << root.out;
  EXPECT_EQ(root.out.find("does not exist"), std::string::npos);

  // The server refuses to list a namespace it does not have.
  Configure("site/host");
  // Standard output has to stay empty here: no OK line may come before the failure. The error is
  // matched from its end, so its prefix is left open.
  RunResult missing = Cmd({"check"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.ends_with(
      "pbs: HTTP 400: ENOENT: No such file or directory; run 'vellbrim create-namespace' to "
      "create namespace \"site/host\" on datastore \"store1\"\n"))
      << missing.err;
}

// A failed namespace listing is a warning and not an error: check still reports the connection and
// exits with 0.
TEST_F(PbsCommandsTest, CheckWarnsWhenTheNamespacesCannotBeListed) {
  Configure("site");
  // This goes to the healthy server_. It has to run before UseServer, and the namespace is still
  // there afterwards because both servers use one datastore folder.
  ASSERT_EQ(Cmd({"create-namespace"}).code, 0);
  FakeServer refusing(dir_ / "datastore", {"-refuse", "namespace:1:500:listing failed"});
  UseServer(refusing);
  RunResult r = Cmd({"check"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "OK: connected to " + refusing.address() +
                       ", datastore \"store1\", namespace \"site\", 0 snapshots visible\n"
                       "WARNING: could not list namespaces: pbs: HTTP 500: listing failed\n");
}

TEST_F(PbsCommandsTest, CheckWithAWrongSecretFails) {
  Configure("");
  std::string cfg = Slurp(dir_ / "vellbrim/config.json");
  // If the secret were not in the config, find would give npos and replace would throw, so the
  // test cannot go on with an unchanged config.
  cfg.replace(cfg.find(FakeServer::kSecret), std::string(FakeServer::kSecret).size(), "wrong");
  // The temporary stream closes at the end of this statement, so the file is complete before check
  // reads it.
  std::ofstream(dir_ / "vellbrim/config.json") << cfg;
  RunResult r = Cmd({"check"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_NE(r.err.find("401"), std::string::npos) << r.err;
}

// The cases build on each other and their order matters, as namespaces made by one case are still
// there for the next.
TEST_F(PbsCommandsTest, CreateNamespaceCreatesMissingLevels) {
  struct Case {
    std::string ns;
    int code;
    std::string out;
    std::string err;
  };
  // The first a/b makes two levels, parent first. The second finds both and still exits with 0.
  // For a/c the parent a is there already, so one line is printed.
  const std::vector<Case> cases = {
      {"", 1, "", "error: pbs.namespace is empty in the config\n"},
      {"a//b", 1, "",
       "error: pbs.namespace \"a//b\": use the form client/host, without leading, trailing or double "
       "slashes\n"},
      {"a/b", 0, "created namespace a\ncreated namespace a/b\n", ""},
      {"a/b", 0, "namespace \"a/b\" already exists\n", ""},
      {"a/c", 0, "created namespace a/c\n", ""},
  };
  for (const Case& c : cases) {
    Configure(c.ns);
    RunResult r = Cmd({"create-namespace"});
    EXPECT_EQ(r.code, c.code) << c.ns;
    EXPECT_EQ(r.out, c.out) << c.ns;
    EXPECT_EQ(r.err, c.err) << c.ns;
  }
  // The config still names a/c from the last case, a namespace that now exists, so check has
  // nothing to warn about.
  RunResult check = Cmd({"check"});
  EXPECT_EQ(check.out.find("WARNING"), std::string::npos) << check.out;
}

TEST_F(PbsCommandsTest, ImageRoundTripAndSnapshotList) {
  Configure("site/host");
  ASSERT_EQ(Cmd({"create-namespace"}).code, 0);
  // Two full 4 MiB chunks and a short one: 10498105 - 2 * 4194304 leaves 2109497 bytes, hence
  // chunks=3 below. The odd tail shows whether restore gives back the exact size.
  uint64_t size = 10 * kMiB + 12345;
  std::string image = MakeImage("disk.img", size);

  RunResult backup = Cmd({"image-backup", "-id", "disk", "-archive", "disk0.img.fidx", "-file", image});
  ASSERT_EQ(backup.code, 0) << backup.err;
  EXPECT_TRUE(RE2::PartialMatch(backup.err,
                                " level=INFO msg=done chunks=3 reused=[0-9]+ uploaded=[0-9]+ "
                                "uploaded_mib=[0-9]+ secs=[0-9]+\\.[0-9]\n"))
      << backup.err;
  // Counted before the second backup, so exactly one log is expected; it also shows that
  // create-namespace wrote none. The log has to hold the same text as standard error.
  std::vector<std::string> logs;
  for (const auto& e : fs::directory_iterator(dir_ / "vellbrim/logs")) logs.push_back(e.path().string());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(fs::path(logs[0]).filename().string().starts_with("image-backup-"));
  EXPECT_EQ(Slurp(logs[0]), backup.err);

  // Another type and id make a separate group, which gives the listing below its second row.
  RunResult vm = Cmd({"image-backup", "-id", "guest", "-type", "vm", "-archive", "d.img.fidx", "-file", image});
  ASSERT_EQ(vm.code, 0) << vm.err;

  RunResult list = Cmd({"snapshots"});
  ASSERT_EQ(list.code, 0) << list.err;
  // The column widths are part of the match. About 10 MiB is 0.0098 GiB, so the size prints as
  // 0.0.
  const char* rows =
      "TYPE  ID     TIME \\(epoch\\)  TIME \\(local\\)      SIZE GiB  VERIFY\n"
      "host  disk   [0-9]{10}    [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}  0\\.0       -\n"
      "vm    guest  [0-9]{10}    [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}  0\\.0       -\n";
  EXPECT_TRUE(RE2::FullMatch(list.out, rows)) << list.out;
  // A filter that matches nothing still prints the header, with the columns shrunk to their
  // titles.
  RunResult filtered = Cmd({"snapshots", "-id", "nothing"});
  EXPECT_EQ(filtered.out, "TYPE  ID  TIME (epoch)  TIME (local)  SIZE GiB  VERIFY\n");

  std::string restored = dir_ / "restored.img";
  RunResult restore = Cmd({"image-restore", "-id", "disk", "-archive", "disk0.img.fidx", "-file", restored});
  ASSERT_EQ(restore.code, 0) << restore.err;
  EXPECT_NE(restore.err.find(" level=INFO msg=restored file=" + restored + " bytes=" +
                             std::to_string(size) + " secs="),
            std::string::npos)
      << restore.err;
  // Compared inside EXPECT_TRUE so that a mismatch does not print two images of 10 MiB.
  EXPECT_TRUE(Slurp(restored) == Slurp(image)) << "restored image differs";
  for (const auto& e : fs::directory_iterator(dir_ / "vellbrim/logs")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("image-restore")) << e.path();
  }

  // A second backup of the unchanged image reuses every chunk. Its time must
  // be later than the first one's, as the server refuses an equal one.
  for (std::time_t t0 = std::time(nullptr); std::time(nullptr) <= t0 + 1;) {
    // The clock is read in whole seconds: with t0 = 100 the loop ends once it reads 102, so at
    // least one full second has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  RunResult again = Cmd({"image-backup", "-id", "disk", "-archive", "disk0.img.fidx", "-file", image});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.err.find("chunks=3 reused=3 uploaded=0 uploaded_mib=0 "), std::string::npos)
      << again.err;
}

// Each refusal has its exact message, and none of them may create or change an output file.
TEST_F(PbsCommandsTest, ImageRestoreRefusals) {
  // Allowing the root namespace lets the backup below succeed, so that the later cases fail for
  // their own reasons and not for want of a snapshot.
  Configure("", true);
  std::string image = MakeImage("disk.img", 3 * kMiB);
  ASSERT_EQ(Cmd({"image-backup", "-id", "d", "-archive", "a.img.fidx", "-file", image}).code, 0);

  std::string existing = dir_ / "existing.img";
  std::ofstream(existing) << "keep";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The cases go from arguments to output path to snapshot lookup. The last four share the target
  // x, so a single check after the loop covers them.
  const std::vector<Case> cases = {
      {{"-id", "d", "-archive", "a.img.fidx"}, "error: -id, -archive and -file are required\n"},
      {{"-id", "d", "-archive", "a.img.fidx", "-file", existing},
       "error: open " + existing + ": File exists\n"},
      {{"-id", "d", "-archive", "a.img.fidx", "-file", dir_ / "missing/x"},
       "error: create " + (dir_ / "missing/x") + ": the folder " + (dir_ / "missing") +
           " does not exist\n"},
      {{"-id", "d", "-archive", "other.img.fidx", "-file", dir_ / "x"},
       "error: archive other.img.fidx not in snapshot\n"},
      {{"-id", "d", "-time", "123", "-archive", "a.img.fidx", "-file", dir_ / "x"},
       "error: snapshot host/d/123 not found\n"},
      {{"-id", "none", "-archive", "a.img.fidx", "-file", dir_ / "x"},
       "error: no snapshots for host/none\n"},
      {{"-id", "d", "-type", "vm", "-archive", "a.img.fidx", "-file", dir_ / "x"},
       "error: no snapshots for vm/d\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"image-restore"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Cmd(args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // The file that was already there keeps its content: the refusal comes before it could be
  // truncated.
  EXPECT_EQ(Slurp(existing), "keep");
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

// Without -time, restore has to choose the newest finished snapshot, not simply the newest folder.
TEST_F(PbsCommandsTest, ImageRestoreSkipsAnUnfinishedNewerSnapshot) {
  Configure("", true);
  std::string image = MakeImage("disk.img", 5 * kMiB);
  ASSERT_EQ(Cmd({"image-backup", "-id", "d", "-archive", "a.img.fidx", "-file", image}).code, 0);
  // A later backup of the group that never finished: no manifest yet.
  fs::path unfinished = dir_ / "datastore/host/d/2099-01-01T00:00:00Z";
  fs::create_directories(unfinished);
  // The archive has the name that is asked for, so only the missing manifest tells this snapshot
  // from a finished one. Choosing it could not give back the image.
  std::ofstream(unfinished / "a.img.fidx") << "partial";

  std::string restored = dir_ / "restored.img";
  RunResult r = Cmd({"image-restore", "-id", "d", "-archive", "a.img.fidx", "-file", restored});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Slurp(restored) == Slurp(image)) << "restored image differs";
}

// The backup goes through the healthy server, so the stored chunks are good and the damage appears
// only while they are served for the restore.
TEST_F(PbsCommandsTest, FailedImageRestoreLeavesNoOutput) {
  Configure("", true);
  std::string image = MakeImage("disk.img", 6 * kMiB);
  ASSERT_EQ(Cmd({"image-backup", "-id", "d", "-archive", "a.img.fidx", "-file", image}).code, 0);
  {
    // A second server on the same datastore that serves every chunk damaged.
    FakeServer damaged(dir_ / "datastore", {"-corrupt-chunk", "all"});
    UseServer(damaged);
    RunResult r = Cmd({"image-restore", "-id", "d", "-archive", "a.img.fidx", "-file", dir_ / "out.img"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  }
  // Matching on the prefix also catches a leftover whose name adds a suffix to out.img.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("out.img")) << e.path();
  }
}

TEST_F(PbsCommandsTest, ImageBackupRefusals) {
  Configure("");
  std::string image = MakeImage("disk.img", kMiB);
  // The root namespace is not allowed yet, so the backup is refused, and the error has to name the
  // command that helps.
  RunResult root = Cmd({"image-backup", "-id", "d", "-archive", "a.img.fidx", "-file", image});
  EXPECT_EQ(root.code, 1);
  EXPECT_TRUE(root.err.starts_with("error: ")) << root.err;
  EXPECT_NE(root.err.find("create-namespace"), std::string::npos) << root.err;

  // Allowing the root namespace takes away the first refusal, so the next two runs reach the
  // checks of their arguments and of the image file.
  Configure("", true);
  RunResult missing = Cmd({"image-backup", "-id", "d", "-archive", "a.img.fidx"});
  EXPECT_EQ(missing.err, "error: -id, -archive and -file are required\n");
  RunResult nofile = Cmd({"image-backup", "-id", "d", "-archive", "a.img.fidx", "-file", dir_ / "none"});
  EXPECT_EQ(nofile.err, "error: open " + (dir_ / "none") + ": No such file or directory\n");
  // The bare header shows that none of the refused runs left a snapshot behind.
  EXPECT_EQ(Cmd({"snapshots"}).out, "TYPE  ID  TIME (epoch)  TIME (local)  SIZE GiB  VERIFY\n");
}

TEST(SignalTest, InterruptAndTerminationCancelTheCommand) {
  TempDir dir;
  // With replies held back for an hour, the command is still waiting when the signal arrives and
  // can end in time only by being cancelled.
  FakeServer slow(dir / "datastore", {"-delay", "1h"});
  fs::create_directories(dir / "vellbrim");
  std::ofstream(dir / "vellbrim/config.json")
      << "{\"pbs\": {\"server\": \"" << slow.address() << "\", \"datastore\": \"store1\", "
      << "\"auth_id\": \"" << FakeServer::kTokenID << "\", \"secret\": \"" << FakeServer::kSecret
      << "\", \"fingerprint\": \"" << slow.fingerprint() << "\"}}";
  for (int sig : {SIGINT, SIGTERM}) {
    Background run(dir.path(), {"snapshots"});
    // A signal sent before the command watches for it would take the default action and kill the
    // process, so there would be no exit code 1 and no message.
    ASSERT_TRUE(run.WaitForSignalWatch());
    run.Signal(sig);
    RunResult r = run.Wait();
    EXPECT_EQ(r.code, 1) << sig;
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("context canceled\n")) << r.err;
  }
}

// Without the pinned fingerprint the self-signed certificate fails verification, and the error has
// to give the exact command, with this server's address, that prints the value to pin.
TEST_F(PbsCommandsTest, UnpinnedSelfSignedServerNamesTheRemedy) {
  Configure("");
  std::string cfg = Slurp(dir_ / "vellbrim/config.json");
  cfg.replace(cfg.find(server_.fingerprint()), server_.fingerprint().size(), "");
  std::ofstream(dir_ / "vellbrim/config.json") << cfg;
  RunResult r = Cmd({"check"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("SSL certificate problem: self-signed certificate (to trust this server, "
                       "pin its certificate with pbs.fingerprint; \"vellbrim fingerprint " +
                       server_.address() + "\" prints it)"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace vellbrim::e2e
