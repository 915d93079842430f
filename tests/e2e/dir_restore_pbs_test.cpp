// dir-restore-pbs and dir-restore-tree against packs of two roots, built by
// the engine, pushed with dir-push to the fake server run as its own process.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "dirbackup/build.h"
#include "dirbackup/catalog.h"
#include "dirbackup/push.h"
#include "dirbackup/sqlite.h"
#include "pbs/blob.h"
#include "pbs/client.h"
#include "testing/pbs_fake/datastore.h"
#include "testing/pbs_fake/relist.h"
#include "tests/e2e/dirjob.h"

namespace vellbrim::e2e {
namespace {

// Checks that files pushed to a backup server come back the same through dir-restore-pbs, for one
// file, and dir-restore-tree, for whole roots. SetUp makes a volume with two roots and unusual
// owners, modes and times; BuildAndPush packs both and pushes them to the fake server as the group
// host/job1. File and Tree then run the commands with the server named in the config file, so a
// test turns them to another server by rewriting that file. Other tests damage chunks, alter
// snapshots on disk or kill a running fetch, and check both the error and what is left behind.
class DirRestorePbsTest : public DirJobTest {
 protected:
  void SetUp() override {
    DirJobTest::SetUp();
    // A pack holds files only: a tree restore makes no empty folder.
    ASSERT_FALSE(vol_.Remove("tree/empty folder"));
    ASSERT_FALSE(vol_.Mkdir("two"));
    ASSERT_FALSE(vol_.Mkdir("two/sub"));
    Second("c.txt", "gamma\n");
    // 5,242,897 bytes, more than the 4 MiB between two commits in BuildAndPush.
    Second("sub/d.bin", testsupport::RandomBytes((5 << 20) + 17, 11));
    // Owners, modes and times that differ from what a new file gets.
    struct Meta {
      std::string rel;
      uid_t uid;
      gid_t gid;
      mode_t mode;
      int64_t mtime;
    };
    for (const Meta& m : {Meta{"tree/a.txt", 1234, 4321, 0600, 1700000001},
                          Meta{"tree/big/large.bin", 1235, 4322, 0640, 1700000002},
                          Meta{"two/sub/d.bin", 1236, 4323, 0604, 1700000003}}) {
      const std::string host = vol_.HostPath(m.rel);
      // Only root may give a file to another owner. Without root this step is left out, and
      // ExpectSameTree then compares no owners.
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown(host.c_str(), m.uid, m.gid), 0);
      }
      ASSERT_EQ(::chmod(host.c_str(), m.mode), 0);
      // The first entry is the access time, the second the modification time. They are set after
      // the content is written, since a later write would move the modification time again.
      const timespec t[2] = {{m.mtime, 0}, {m.mtime, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), t, 0), 0);
    }
    Configure();
  }

  // Creates a file in the second root and notes its content in second_, from which the tests take
  // the expected file count and contents. Keys leave out the root folder.
  void Second(const std::string& key, const std::string& content) {
    ASSERT_FALSE(vol_.Create("two/" + key, content));
    second_[key] = content;
  }

  // Points the config at server_. SetUp calls it, and a test calls it again after it has used the
  // config for another server.
  void Configure() {
    // The stream is a temporary, so the file is closed at the end of this statement and complete
    // before a command reads it.
    std::ofstream(Config()) << "{\"pbs\": {\"server\": \"" << server_.address()
                            << "\", \"datastore\": \"store1\", \"auth_id\": \""
                            << FakeServer::kTokenID << "\", \"secret\": \"" << FakeServer::kSecret
                            << "\", \"fingerprint\": \"" << server_.fingerprint() << "\"}}";
  }
  std::string Config() const { return home_ / "config.json"; }

  // Both roots built by the engine into C:\job in the given format, then
  // pushed in commits of 4 MiB.
  void BuildAndPush(int format) {
    {
      // Needed for each build, because tests that go through both formats delete the job folder
      // between them.
      std::filesystem::create_directories(Host(""));
      Result<dirbackup::Catalog> cat = dirbackup::OpenCatalog(Catalog());
      ASSERT_TRUE(cat) << cat.error().Message();
      // The order of the paths gives the root indexes: C:\tree becomes 1 and C:\two becomes 2, the
      // prefixes in keys such as 2/sub/d.bin.
      Result<dirbackup::RootPlan> plan = cat->PlanRoots({"C:\\tree", "C:\\two"});
      ASSERT_TRUE(plan) << plan.error().Message();
      ASSERT_FALSE(cat->ApplyRootPlan(*plan));
      dirbackup::BuildOutcome b =
          dirbackup::BuildRootsWith(Context::Background(), *cat, Pack(), plan->Roots,
                                    dirbackup::BuildOptions{.PackFormat = format});
      ASSERT_FALSE(b.err) << b.err.Message();
      // Closed before dir-push opens the same catalogue file.
      ASSERT_FALSE(cat->Close());
    }
    // Commits of 4 MiB make the push leave intermediate snapshots before its final one. Tests rely
    // on this when they ask for at least two snapshots and use the oldest as one without a
    // catalogue.
    RunResult r = Run({"dir-push", "-pack", Pack(), "-catalog", Catalog(), "-id", "job1",
                       "-commit-every", "4m", "-config", Config()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }

  // The group's snapshot times, oldest first.
  std::vector<int64_t> Snapshots() {
    pbs::Config cfg{.Server = server_.address(), .Datastore = "store1", .Namespace = "",
                    .AuthID = FakeServer::kTokenID, .Secret = FakeServer::kSecret,
                    .Fingerprint = server_.fingerprint()};
    std::vector<int64_t> times;
    auto c = pbs::NewClient(cfg);
    // A function that returns a value cannot use ASSERT, so an error is recorded and an empty list
    // comes back. Callers check the size before they use back().
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return times;
    auto snaps = c->ListSnapshots(Context::Background(), "host", "job1");
    EXPECT_TRUE(snaps) << snaps.error().Message();
    if (snaps) {
      for (const auto& s : *snaps) times.push_back(s.BackupTime);
    }
    return times;
  }

  // Like Tree below, fixes the group to job1, the one BuildAndPush fills and Snapshots lists;
  // extra follows the fixed arguments.
  RunResult File(std::vector<std::string> extra) {
    std::vector<std::string> args = {"dir-restore-pbs", "-config", Config(), "-id", "job1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(std::move(args));
  }
  RunResult Tree(std::vector<std::string> extra) {
    std::vector<std::string> args = {"dir-restore-tree", "-config", Config(), "-id", "job1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(std::move(args));
  }

  // The same files, contents, times, owners and modes below both folders.
  void ExpectSameTree(const std::string& source, const std::string& restored) {
    // diff -r also reports files that exist on one side only. "same" is printed only when diff
    // succeeds, so a command that fails without output cannot pass for a match.
    EXPECT_EQ(Shell("diff -r '" + source + "' '" + restored + "' && echo same"), "same\n")
        << source;
    for (const auto& e : std::filesystem::recursive_directory_iterator(source)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = std::filesystem::relative(e.path(), source).string();
      // Prints the modification time in seconds, the user id, the group id and the octal mode, for
      // example "1700000001 1234 4321 600".
      const std::string stat = "stat -c '%Y %u %g %a' ";
      const std::string want = Shell(stat + "'" + e.path().string() + "'");
      const std::string got = Shell(stat + "'" + restored + "/" + rel + "'");
      if (::geteuid() == 0) {
        EXPECT_EQ(got, want) << rel;
      } else {
        // Without root only the text before the first space, the modification time, is compared;
        // owners and mode are left out.
        EXPECT_EQ(got.substr(0, got.find(' ')), want.substr(0, want.find(' '))) << rel;
      }
    }
  }

  // Returns standard output alone and drops the exit code, so a command has to print its success,
  // as the diff above does.
  static std::string Shell(const std::string& cmd) {
    platform::ProcessOptions opts;
    opts.program = "/bin/sh";
    opts.args = {"-c", cmd};
    opts.timeout = std::chrono::minutes(1);
    return RunToEnd(opts).out;
  }

  // Declared before server_, because members are constructed in this order and the server needs
  // the folder. Destruction runs in reverse, so the server goes before its folder.
  TempDir store_;
  FakeServer server_{store_ / "ds"};
  std::map<std::string, std::string> second_;
};

TEST_F(DirRestorePbsTest, FilesAndTreesOfBothFormats) {
  // Both formats push to the same group, so the second round finds the snapshots of the first
  // still there; newest is therefore read again after each push.
  for (int format : {1, 2}) {
    SCOPED_TRACE(format);
    BuildAndPush(format);
    const std::vector<int64_t> times = Snapshots();
    ASSERT_GE(times.size(), 2u);
    const int64_t newest = times.back();

    // Each case holds the path as typed, the key the command must report, and the content.
    // Together they cover the index form, a Windows path with non-ASCII letters, the second root
    // and an empty file.
    for (const auto& [path, key, content] :
         {std::tuple{std::string("1/big/large.bin"), std::string("1/big/large.bin"),
                     files_["big/large.bin"]},
          std::tuple{std::string("C:\\tree\\Ünïcödé\\naïve café.txt"),
                     std::string("1/Ünïcödé/naïve café.txt"), files_["Ünïcödé/naïve café.txt"]},
          std::tuple{std::string("2/sub/d.bin"), std::string("2/sub/d.bin"), second_["sub/d.bin"]},
          std::tuple{std::string("1/empty.dat"), std::string("1/empty.dat"), std::string()}}) {
      // The folders above the file do not exist yet, so the command has to make them. The "/./"
      // must come back unchanged in the "written to" line.
      const std::string out = outs_ / fmt::format("f{}/./{}", format, key);
      RunResult r = File({"-path", path, "-out", out});
      ASSERT_EQ(r.code, 0) << path << ": " << r.err;
      std::istringstream lines(r.out);
      std::string first, second, third;
      std::getline(lines, first);
      std::getline(lines, second);
      std::getline(lines, third);
      EXPECT_EQ(first, fmt::format("restored {} ({} bytes) from host/job1 snapshot {}", key,
                                   content.size(), newest));
      // The chunk count and the hash are left open; what counts is that the line reports a hash
      // and ends by saying it matches the catalogue.
      EXPECT_TRUE(second.starts_with("  chunks fetched ") &&
                  second.ends_with(" (matches the catalogue)") && second.find(", sha256 ") != std::string::npos)
          << second;
      EXPECT_EQ(third, "  written to " + out);
      // The first character of the key is the root index, so 2/sub/d.bin is compared with
      // two/sub/d.bin on the volume. This works for one-digit indexes only.
      EXPECT_EQ(std::system(fmt::format("cmp -s '{}' '{}'", out,
                                        vol_.HostPath((key[0] == '1' ? "tree/" : "two/") +
                                                      key.substr(2)))
                                .c_str()),
                0)
          << key;
      EXPECT_NE(r.err.find("msg=\"restoring from a snapshot\""), std::string::npos) << r.err;
    }

    // Every root, each in its own folder.
    const std::string all = outs_ / fmt::format("all{}", format);
    RunResult r = Tree({"-out", all});
    ASSERT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    const size_t files = files_.size() + second_.size();
    // One headline, one line for each of the two roots, and one with the timings, whose values
    // vary and are not compared.
    ASSERT_EQ(got.size(), 4u) << r.out;
    EXPECT_TRUE(got[0].starts_with(fmt::format("restored {} files, ", files)) &&
                got[0].ends_with(fmt::format(" MiB into {} from host/job1 snapshot {}", all, newest)))
        << got[0];
    // When all roots are restored, each folder is named after the index and the last part of the
    // root's path, such as root-1-tree.
    EXPECT_EQ(got[1], fmt::format("  root 1 C:/tree -> {}/root-1-tree ({} files)", all,
                                  files_.size()));
    EXPECT_EQ(got[2], fmt::format("  root 2 C:/two -> {}/root-2-two ({} files)", all,
                                  second_.size()));
    EXPECT_TRUE(got[3].starts_with("  archive downloaded ") && got[3].find("s, tree rebuilt in ") != std::string::npos)
        << got[3];
    EXPECT_NE(r.err.find("msg=\"pack reconstructed\""), std::string::npos) << r.err;
    ExpectSameTree(vol_.HostPath("tree"), all + "/root-1-tree");
    ExpectSameTree(vol_.HostPath("two"), all + "/root-2-two");

    // One root, by index and by path, straight into -out.
    for (const std::string& root : {std::string("2"), std::string("C:\\two")}) {
      // The length of the root argument, 1 for "2" and 6 for "C:\two", keeps the two output
      // folders apart.
      const std::string one = outs_ / fmt::format("one{}-{}", format, root.size());
      r = Tree({"-out", one, "-root", root});
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.out.find(fmt::format("\n  root 2 C:/two -> {} ({} files)\n", one, second_.size())),
                std::string::npos)
          << r.out;
      ExpectSameTree(vol_.HostPath("two"), one);
    }

    // An intermediate commit of the push carries no catalogue.
    const std::string first = std::to_string(times[0]);
    r = File({"-path", "1/a.txt", "-out", outs_ / "never", "-snapshot", first});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(LastLine(r.err), "restore failed: no snapshot of host/job1 carries a catalogue");
    r = Tree({"-out", outs_ / "never", "-snapshot", first});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(LastLine(r.err),
              "restore failed after downloading 0 bytes: no snapshot of host/job1 carries a "
              "catalogue");
    // Both refusals must come before the output is created, not only before it is filled.
    EXPECT_FALSE(std::filesystem::exists(outs_ / "never"));

    // Removes the pack and the catalogue, so the next format is built from nothing. The server's
    // snapshots stay.
    std::filesystem::remove_all(Host(""));
  }
}

TEST_F(DirRestorePbsTest, UsageConfigAndCorruptChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;  // the start of standard error's last line
  };
  const std::string file_usage =
      "usage: vellbrim dir-restore-pbs -id <backup-id> -path <p> -out <file> [-snapshot <unix>]";
  const std::string tree_usage =
      "usage: vellbrim dir-restore-tree -id <backup-id> -out <dir> [-root <index|path|all>] "
      "[-snapshot <unix>] [-allow-missing-acl]";
  const std::string none = home_ / "none.json";
  // These cases run before anything is pushed. A bad command line gives 2; a config that cannot be
  // read gives 1.
  const std::vector<Case> cases = {
      {"file without -out", {"dir-restore-pbs", "-id", "j", "-path", "p"}, 2, file_usage},
      {"file without -id", {"dir-restore-pbs", "-path", "p", "-out", "o"}, 2, file_usage},
      {"tree without -out", {"dir-restore-tree", "-id", "j"}, 2, tree_usage},
      {"bad -snapshot", {"dir-restore-tree", "-id", "j", "-out", "o", "-snapshot", "x"}, 2, "  -type"},
      {"file, no config", {"dir-restore-pbs", "-id", "j", "-path", "p", "-out", "o", "-config", none},
       1, "cannot read the config: "},
      {"tree, no config", {"dir-restore-tree", "-id", "j", "-out", "o", "-config", none}, 1,
       "cannot read the config: "},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    // The expected text may open the last line or follow any line break, since a rejected flag
    // value prints a list of flags in which its line need not be last.
    EXPECT_TRUE(LastLine(r.err).starts_with(c.err) || r.err.find("\n" + c.err) != std::string::npos)
        << c.name << ": " << r.err;
  }

  BuildAndPush(1);
  // Serves the same datastore folder as server_, so it finds the snapshot just pushed. Its address
  // and fingerprint are its own, hence the new config.
  FakeServer damaged(store_ / "ds", {"-corrupt-chunk", "all"});
  std::ofstream(Config()) << "{\"pbs\": {\"server\": \"" << damaged.address()
                          << "\", \"datastore\": \"store1\", \"auth_id\": \"" << FakeServer::kTokenID
                          << "\", \"secret\": \"" << FakeServer::kSecret << "\", \"fingerprint\": \""
                          << damaged.fingerprint() << "\"}}";
  RunResult r = File({"-path", "1/a.txt", "-out", outs_ / "a.txt"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(LastLine(r.err).starts_with("restore failed: fetch chunk 0: chunk ")) << r.err;
  EXPECT_TRUE(LastLine(r.err).ends_with(": digest mismatch")) << r.err;
  r = Tree({"-out", outs_ / "tree"});
  EXPECT_EQ(r.code, 1);
  // The tree restore downloads the whole pack before it reconstructs it, so its error counts the
  // full size of tree.pack. The single-file restore above already fails while fetching chunk 0.
  const int64_t pack = static_cast<int64_t>(std::filesystem::file_size(Host("tree.pack")));
  EXPECT_TRUE(LastLine(r.err).starts_with(
      fmt::format("restore failed after downloading {} bytes: reconstruct the pack: chunk ", pack)))
      << r.err;
  EXPECT_EQ(r.out, "");
  // Nothing may remain of either attempt, neither a partial file nor an empty folder.
  EXPECT_TRUE(std::filesystem::is_empty(outs_.path()));
}

// A snapshot whose files do not agree with its manifest, or whose catalogue
// is none, restores nothing through either command. Each case works on its
// own copy of the newest snapshot in the fake's datastore on disk.
TEST_F(DirRestorePbsTest, SnapshotsThatDoNotHoldTogetherRestoreNothing) {
  BuildAndPush(2);
  const std::vector<int64_t> times = Snapshots();
  ASSERT_GE(times.size(), 2u);
  const int64_t newest = times.back();
  // Opens the folder that server_ serves, so the cases can alter snapshots directly on disk.
  auto store = pbsfake::Datastore::Open(store_ / "ds", "store1");
  ASSERT_TRUE(store) << store.error().Message();
  auto key = [](int64_t t) { return pbsfake::SnapshotKey{{"", "host", "job1"}, t}; };
  // An empty name gives the snapshot's folder itself, which the loop below uses to copy a whole
  // snapshot.
  auto file = [&](int64_t t, const std::string& name) {
    return (*store)->Abs(pbsfake::Datastore::SnapshotDir(key(t))) + "/" + name;
  };
  // The catalogue replaced by an SQLite file made by sql, listed as stored.
  auto catalogue = [&](int64_t t, const std::string& sql) {
    const std::string db = store_ / "other.db";
    // The same file name serves several cases, so the tables of the previous one must go first.
    std::filesystem::remove(db);
    {
      auto made = dirbackup::Db::Open(db);
      ASSERT_TRUE(made) << made.error().Message();
      // Leaving WAL mode brings all content into the one database file. Only that file is read
      // below, so pages still in a separate log would be lost.
      ASSERT_FALSE((*made)->ExecScript(sql + "; PRAGMA journal_mode=DELETE;"));
      ASSERT_FALSE((*made)->Close());
    }
    std::ofstream(file(t, dirbackup::kCatalogueBlob), std::ios::binary | std::ios::trunc)
        << pbs::EncodeBlob(Slurp(db), false).value();
    // Brings the manifest in line with the new blob, so the restore gets past the manifest check
    // and fails on what the catalogue holds.
    ASSERT_FALSE(pbsfake::RelistFile(**store, key(t), dirbackup::kCatalogueBlob));
  };
  struct Case {
    const char* name;
    std::function<void(int64_t)> tamper;
    std::string err;  // found in standard error; "%t" stands for the snapshot time
  };
  const Case cases[] = {
      {"a pack index from an older snapshot",
       [&](int64_t t) {
         // The manifest still describes the newest snapshot's index, so the index of an earlier
         // commit disagrees with it on the image size.
         std::filesystem::copy_file(file(times[0], "pack.img.fidx"), file(t, "pack.img.fidx"),
                                    std::filesystem::copy_options::overwrite_existing);
       },
       "read the pack index: pack.img.fidx in snapshot host/job1/%t: image size "},
      {"a changed catalogue",
       [&](int64_t t) {
         std::string blob = Slurp(file(t, dirbackup::kCatalogueBlob));
         // Flips one bit and keeps the length, so the size still agrees and the checksum has to
         // reveal the change.
         blob.back() ^= 1;
         std::ofstream(file(t, dirbackup::kCatalogueBlob), std::ios::binary | std::ios::trunc)
             << blob;
       },
       "read the catalogue: catalog.db.blob in snapshot host/job1/%t: checksum "},
      {"a pack index the manifest does not list",
       [&](int64_t t) { ASSERT_FALSE(pbsfake::UnlistFile(**store, key(t), "pack.img.fidx")); },
       "read the pack index: pack.img.fidx in snapshot host/job1/%t: not listed in the "
       "snapshot's manifest"},
      {"a manifest size that lies",
       [&](int64_t t) {
         auto m = (*store)->LoadManifest(key(t));
         ASSERT_TRUE(m) << m.error().Message();
         for (auto& f : (*m)["files"]) {
           // The reverse of the first case: the index is untouched and the manifest is 4,096 bytes
           // off. The same error is expected.
           if (f["filename"] == "pack.img.fidx") f["size"] = f["size"].get<uint64_t>() + 4096;
         }
         ASSERT_FALSE((*store)->StoreManifest(key(t), *m));
       },
       "read the pack index: pack.img.fidx in snapshot host/job1/%t: image size "},
      {"a catalogue without the catalogue's tables",
       [&](int64_t t) { catalogue(t, "CREATE TABLE other (x)"); },
       "is not a catalogue: it holds no files table"},
      {"a catalogue without a pack generation",
       [&](int64_t t) {
         // Has the files table that the previous case lacks, so the check for it passes and the
         // missing pack generation is what gets reported.
         catalogue(t, "CREATE TABLE files (path TEXT PRIMARY KEY, size INTEGER)");
       },
       "is not a catalogue: it records no pack generation"},
  };
  int64_t t = newest;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes the next second, starting at newest + 1, so the copies do not collide and
    // the original stays unaltered for the next copy.
    ++t;
    // Without options, copy takes the files directly inside the folder and does not descend into
    // subfolders.
    std::filesystem::copy(file(newest, ""), file(t, ""));
    c.tamper(t);
    std::string want = c.err;
    // Errors about the catalogue's own content carry no "%t" and are used as they stand.
    if (size_t at = want.find("%t"); at != std::string::npos) {
      want.replace(at, 2, std::to_string(t));
    }
    const std::string snapshot = std::to_string(t);
    RunResult r = File({"-path", "1/a.txt", "-out", outs_ / "a.txt", "-snapshot", snapshot});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(LastLine(r.err).find(want), std::string::npos) << r.err;
    r = Tree({"-out", outs_ / "tree", "-snapshot", snapshot});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(LastLine(r.err).find(want), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(outs_.path()));
    // Does nothing when the check above held. After a failure it keeps a leftover tree from
    // failing the following cases as well.
    std::filesystem::remove_all(outs_ / "tree");
  }
}


// Names of 241 to 255 bytes, the longest a folder holds, restore through
// every restore command, and so do the files walked after them.
TEST_F(DirRestorePbsTest, TheLongestNamesRestoreThroughEveryCommand) {
  ASSERT_FALSE(vol_.Mkdir("tree/long"));
  std::string cjk;
  // 85 characters of three bytes make 255 bytes, the same length as the longest ASCII name but
  // with far fewer characters.
  for (int i = 0; i < 85; ++i) cjk += "\u65e5";  // three bytes each
  // A name of 255 bytes leaves no room for a prefix or suffix, so a temporary file named by
  // extending it could not be created.
  std::vector<std::string> names = {std::string(241, 'l'), std::string(250, 'm'),
                                    std::string(255, 'n'), cjk};
  for (size_t i = 0; i < names.size(); ++i) {
    // Size and content differ from name to name, so a mix-up between the files would be noticed.
    Put("long/" + names[i], testsupport::RandomBytes(1000 + i, 20 + i));
  }
  for (int format : {1, 2}) {
    SCOPED_TRACE(format);
    BuildAndPush(format);
    // A restore point for dir-restore-local.
    std::filesystem::create_directories(Host("catalog"));
    // The build leaves no restore point behind, and the job folder is deleted after each format,
    // so one is made in every round.
    const std::string point = Host("catalog/tree-20260105T031500Z.db");
    ASSERT_EQ(std::system(fmt::format("sqlite3 '{}' \"VACUUM INTO '{}'\"", Host("tree.db"), point)
                              .c_str()),
              0);
    for (const std::string& name : names) {
      const std::string key = "long/" + name;
      SCOPED_TRACE(name.size());
      // One way to restore the same file: dir keeps the outputs of the commands apart, and args is
      // the command line up to -out.
      struct Road {
        std::string dir;
        std::vector<std::string> args;
      };
      // The three commands read the pack with the live catalogue, the server's snapshot, and the
      // restore point in the job folder. The last gets its key without the root index, which a
      // single-file restore accepts even though the job has two roots.
      for (const Road& road :
           {Road{"d", {"dir-restore", "-pack", Pack(), "-catalog", Catalog(), "-path", "1/" + key}},
            Road{"p", {"dir-restore-pbs", "-config", Config(), "-id", "job1", "-path", "1/" + key}},
            Road{"l", {"dir-restore-local", "-config", Config(), "-dir", "C:\\job", "-path", key}}}) {
        // The output keeps the long name, so the length limit applies to writing as well as to the
        // lookup.
        const std::string out = outs_ / fmt::format("{}{}/{}", road.dir, format, name);
        std::vector<std::string> args = road.args;
        args.insert(args.end(), {"-out", out});
        RunResult r = Run(args);
        ASSERT_EQ(r.code, 0) << road.args[0] << ": " << r.err;
        EXPECT_EQ(Slurp(out), files_[key]) << road.args[0];
      }
    }
    const std::string all = outs_ / fmt::format("all{}", format);
    RunResult r = Tree({"-out", all});
    ASSERT_EQ(r.code, 0) << r.err;
    ExpectSameTree(vol_.HostPath("tree"), all + "/root-1-tree");
    ExpectSameTree(vol_.HostPath("two"), all + "/root-2-two");
    const std::string local = outs_ / fmt::format("local{}", format);
    r = Run({"dir-restore-local", "-config", Config(), "-dir", "C:\\job", "-tree", "-out", local});
    ASSERT_EQ(r.code, 0) << r.err;
    // This job has two roots, so the local restore also puts each into a folder of its own.
    ExpectSameTree(vol_.HostPath("tree"), local + "/root-1-tree");
    ExpectSameTree(vol_.HostPath("two"), local + "/root-2-two");
    std::filesystem::remove_all(Host(""));
  }
}

// The scratch folders in the temporary folder whose names start with prefix.
std::vector<std::string> ScratchFolders(const std::string& tmp, const std::string& prefix) {
  // The order of a directory walk is unspecified, so callers compare the number of folders, or a
  // list of at most one.
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) {
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
  }
  return found;
}

// A tree fetch killed while it downloads leaves its scratch folder, pack
// image and all; the next fetch removes it, and keeps the folder of a
// fetch that still runs.
TEST_F(DirRestorePbsTest, AKilledFetchsScratchFolderGoesWithTheNextFetch) {
  BuildAndPush(1);
  TempDir tmp;
  // A temporary folder of its own lets the test count scratch folders without seeing those of
  // other processes.
  const EnvList env = {{"VELLBRIM_VOLUMES", vol_.MapFile()}, {"TMPDIR", tmp.path()}};
  {
    // The delay slows the download down, so the loop below can catch it midway.
    FakeServer slow(store_ / "ds", {"-delay", "300ms"});
    std::ofstream(Config()) << "{\"pbs\": {\"server\": \"" << slow.address()
                            << "\", \"datastore\": \"store1\", \"auth_id\": \""
                            << FakeServer::kTokenID << "\", \"secret\": \"" << FakeServer::kSecret
                            << "\", \"fingerprint\": \"" << slow.fingerprint() << "\"}}";
    Background b(home_.path(), {"dir-restore-tree", "-config", Config(), "-id", "job1", "-out",
                                outs_ / "killed"},
                 env);
    bool downloading = false;
    // Waits about a minute at most, 6,000 rounds of 10 ms. A pack.img in the scratch folder is the
    // sign that the download has begun.
    for (int i = 0; i < 6000 && !downloading; ++i) {
      for (const std::string& f : ScratchFolders(tmp.path(), "dirrestore-tree-")) {
        downloading = downloading || std::filesystem::exists(f + "/pack.img");
      }
      if (!downloading) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(downloading) << "the fetch never started its download";
    // The process cannot clean up after SIGKILL. Wait then makes sure it is gone, so the next
    // fetch does not take its folder for one still in use.
    b.Signal(SIGKILL);
    (void)b.Wait();
  }
  ASSERT_EQ(ScratchFolders(tmp.path(), "dirrestore-tree-").size(), 1u);
  // A folder whose owner runs: this test's own process.
  const std::string live = tmp / "dirrestore-cat-live01";
  std::filesystem::create_directories(live);
  // The pid in the owner file belongs to a process that stays alive during the next fetch, so this
  // folder must survive.
  std::ofstream(live + "/owner") << "pid=" << ::getpid() << " started=2026-01-05T03:15:00Z\n";

  // The slow server ended with its block, so the config has to point at server_ again.
  Configure();
  // Called with env so that this fetch looks in the same TMPDIR where the killed one left its
  // folder.
  RunResult r = Vellbrim(home_.path(),
                         {"dir-restore-tree", "-config", Config(), "-id", "job1", "-out",
                          outs_ / "next"},
                         "", env);
  ASSERT_EQ(r.code, 0) << r.err;
  // The space after the 1 keeps a count such as 10 from matching; only the killed fetch's folder
  // may be counted, not the live one.
  EXPECT_NE(r.err.find("msg=\"removed the scratch folders of earlier fetches that were stopped\" "
                       "folders=1 "),
            std::string::npos)
      << r.err;
  // Covers the folder of the killed fetch and the one this fetch made for itself.
  EXPECT_EQ(ScratchFolders(tmp.path(), "dirrestore-tree-"), std::vector<std::string>{});
  EXPECT_EQ(ScratchFolders(tmp.path(), "dirrestore-cat-"), std::vector<std::string>{live});
  ExpectSameTree(vol_.HostPath("tree"), outs_ / "next/root-1-tree");
}

}  // namespace
}  // namespace vellbrim::e2e
