// File jobs end to end: vb-filejob-driver runs a job as the service will,
// on the file-job test host (journaled C: and D:, the destination Offsite
// on E:, the fake PowerShell taking the shadow copies), against vb-pbs-fake
// and vb-manager-fake over HTTPS. Every run goes through Driver.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/hash.h"
#include "dirbackup/catalog.h"
#include "dirbackup/restore.h"
#include "testing/filejob_host/host.h"
#include "testing/pbs_fake/datastore.h"
#include "testing/pbs_fake/verify.h"
#include "testing/support/child.h"
#include "tests/e2e/e2e.h"

namespace vellbrim::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs file jobs through the driver executable and checks them from outside: the JSON results on
// standard output, the log on standard error, the pack and catalogue on disk, the snapshots in the
// fake server's datastore and the reports the fake manager received. SetUp fills two volumes and
// starts the backup server; a test adds a manager when it needs one. Repeated runs in a test share
// the host's folders, so a later run builds on what an earlier one left, including what a killed
// one left.
constexpr const char* kReportToken = "e2e-report-token";

// vb-manager-fake over HTTPS with its requests kept in a file, so that a
// test can count them at any moment.
class Manager {
 public:
  Manager(const std::string& dir, std::vector<std::string> extra) : log_(dir + "/manager.log"), pem_(dir + "/manager.pem") {
    testsupport::ChildOptions opts;
    opts.program = VB_MANAGER_FAKE_EXE;
    opts.args = {"-pem", pem_, "-report-token", kReportToken};
    opts.args.insert(opts.args.end(), extra.begin(), extra.end());
    // A file, unlike a pipe, can be read again from its start, so Reports can count the requests
    // at each call.
    opts.stdout_file = log_;
    auto child = testsupport::Child::Start(opts);
    if (!child) {
      ADD_FAILURE() << child.error().Message();
      return;
    }
    child_ = std::move(*child);
    // The first line: "url=<base> cert=<pem>".
    for (int i = 0; i < 1000 && url_.empty(); ++i) {
      const std::string out = Slurp(log_);
      if (out.starts_with("url=") && out.find('\n') != std::string::npos) {
        url_ = out.substr(4, out.find(' ') - 4);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (url_.empty()) ADD_FAILURE() << "vb-manager-fake did not start: " << Slurp(log_);
  }
  ~Manager() {
    if (!child_) return;
    child_->Signal(SIGTERM);
    EXPECT_TRUE(child_->Wait()) << "vb-manager-fake did not stop";
  }

  // The requests served so far to the report route.
  std::vector<json> Reports() const {
    std::vector<json> out;
    std::istringstream in(Slurp(log_));
    std::string line;
    // Skips the start-up line, which is not JSON.
    std::getline(in, line);
    while (std::getline(in, line)) {
      // Parses without exceptions. A line still being written gives a value that is no object and
      // is left out; a later call picks it up when it is complete.
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("route", "") == "reports") out.push_back(std::move(j));
    }
    return out;
  }
  const std::string& url() const { return url_; }
  const std::string& pem() const { return pem_; }

 private:
  std::string log_, pem_, url_;
  std::unique_ptr<testsupport::Child> child_;
};

std::string Sha256Hex(std::string_view data) {
  return HexEncode(Sha256(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
}

// The sqlite3 tool's output for one statement.
std::string Sqlite(const std::string& db, const std::string& sql) {
  platform::ProcessOptions opts;
  // A separate program reads the database, so the check does not lean on the code under test.
  opts.program = "sqlite3";
  opts.args = {db, sql};
  opts.timeout = std::chrono::seconds(20);
  RunResult r = RunToEnd(opts);
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

// The folders below dir, recursively.
std::set<std::string> Folders(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_directory()) out.insert(e.path().string());
  }
  return out;
}

class FileJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(host_.C().Mkdir("data"));
    ASSERT_FALSE(host_.C().Mkdir("data\\sub"));
    ASSERT_FALSE(host_.C().Create("data\\a.txt", "alpha\n"));
    ASSERT_FALSE(host_.C().Create("data\\sub\\b.bin", std::string(300000, 'b')));
    ASSERT_FALSE(host_.C().Create("data\\empty.dat", ""));
    ASSERT_FALSE(host_.D().Mkdir("more"));
    ASSERT_FALSE(host_.D().Create("more\\m.txt", "more text\n"));
    // The server has to run before Configure, which copies its port and fingerprint into the
    // configuration.
    pbs_ = std::make_unique<FakeServer>(host_.DataDir() + "/../datastore");
    Configure("");
  }

  // Points the configuration at the fake servers; no manager without one.
  void Configure(const std::string& manager_url) {
    config::Config& c = host_.Config();
    c.PBS = pbs_->ClientConfig();
    c.LogDir = host_.DataDir() + "/logs";
    c.Report.URL = manager_url;
    c.Report.Token = kReportToken;
    // The driver is another process and sees the configuration through the saved file, so changes
    // to the object count once they are saved.
    ASSERT_FALSE(host_.Save());
  }
  void StartManager(std::vector<std::string> extra = {}) {
    // Stops the old manager first. Without this line the new one would start while the old one
    // still runs, and both use the same log and certificate paths.
    manager_.reset();
    manager_ = std::make_unique<Manager>(host_.DataDir() + "/..", std::move(extra));
    Configure(manager_->url());
  }
  EnvList ManagerEnv() const {
    // Without a manager there is no certificate to trust. With one, its certificate is trusted and
    // proxy settings of the calling environment are blanked.
    if (!manager_) return {};
    return {{"SSL_CERT_FILE", manager_->pem()}, {"https_proxy", ""}, {"HTTPS_PROXY", ""}};
  }

  // The driver with the host's configuration and the observer log.
  RunResult Driver(std::vector<std::string> args) {
    platform::ProcessOptions opts;
    opts.program = VB_FILEJOB_DRIVER_EXE;
    opts.args = {"-config", host_.ConfigPath(), "-observer-log", host_.DataDir() + "/../observer.jsonl"};
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    opts.env = ManagerEnv();
    opts.timeout = std::chrono::minutes(3);
    return RunToEnd(opts);
  }
  RunResult Job(std::vector<std::string> more) {
    // Two source paths make two results, in this order: results[0] is for C:\data and results[1]
    // for D:\more.
    std::vector<std::string> args = {"-job", "Docs", "-path", "C:\\data", "-path", "D:\\more"};
    args.insert(args.end(), more.begin(), more.end());
    return Driver(args);
  }

  // The folder is named after the job's id, "docs", not its name "Docs". The pack lies at the
  // destination, while the working catalogue stays in the host's data folder.
  std::string PackDir() const { return host_.ERoot() + "/packs/dirjobs/docs"; }
  std::string Working() const { return host_.DataDir() + "/dirjobs/docs/tree.db"; }

  // Every live file of root restores with dir-restore (or, for many files,
  // the engine's restore in this process) and compares equal.
  void ExpectRestores(const std::string& root, const std::string& live, bool command = true) {
    Result<dirbackup::Catalog> cat = dirbackup::OpenCatalog(Working());
    ASSERT_TRUE(cat) << cat.error().Message();
    const std::string out = host_.DataDir() + "/../restored";
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(live)) {
      if (!e.is_regular_file()) continue;
      // The catalogue key is the root as given to the job, then the relative path with forward
      // slashes: "C:\data/sub/b.bin".
      const std::string key = root + "/" + e.path().lexically_relative(live).string();
      // Removes the previous file's output, so that a restore which writes nothing cannot pass on
      // old content.
      fs::remove(out);
      // The command costs one process for each file, which is too slow for the 1103 files of
      // KilledMidRun; that test passes false.
      if (command) {
        RunResult r = Vellbrim(host_.DataDir(), {"dir-restore", "-pack", PackDir() + "/tree.pack", "-catalog",
                                                 Working(), "-path", key, "-out", out});
        EXPECT_EQ(r.code, 0) << key << ": " << r.out << r.err;
      } else {
        dirbackup::ReadCount rc = dirbackup::Restore(PackDir() + "/tree.pack", *cat, key, out);
        EXPECT_FALSE(rc.err) << key << ": " << rc.err.Message();
      }
      EXPECT_EQ(Slurp(out), Slurp(e.path().string())) << key;
      ++n;
    }
    // Guards against an empty source folder, where the loop would check nothing and pass.
    EXPECT_GT(n, 0);
    EXPECT_FALSE(cat->Close());
  }
  // No shadow copy is left, and the ledger is empty.
  void ExpectNoCopies() {
    EXPECT_EQ(Slurp(host_.DataDir() + "/vss-held.json"), "[]");
    for (const auto& e : fs::directory_iterator(host_.DevicesDir())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("Harddisk")) << e.path();
    }
  }

  pbsfake::GroupKey Group() const { return {.ns = "", .type = "host", .id = "docs"}; }
  std::unique_ptr<pbsfake::Datastore> Store() {
    // Opens the datastore folder directly, beside the running server, so the checks do not depend
    // on what the server would answer.
    auto ds = pbsfake::Datastore::Open(host_.DataDir() + "/../datastore", "store1");
    EXPECT_TRUE(ds) << ds.error().Message();
    return ds ? std::move(*ds) : nullptr;
  }

  // Declared first and so destroyed last: both servers are stopped before the host goes away.
  filejobhost::Host host_;
  std::unique_ptr<FakeServer> pbs_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(FileJobTest, SummaryReportAndRestores) {
  StartManager();
  RunResult r = Job({"-dest", "", "-dest", "Offsite"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const json results = json::parse(r.out);
  ASSERT_EQ(results.size(), 2u);

  const json last = json::parse(Slurp(host_.DataDir() + "/last-run.json"));
  EXPECT_EQ(last["command"], "file-backup");
  EXPECT_EQ(last["ok"], true);
  EXPECT_FALSE(last["agent_id"].get<std::string>().empty());
  EXPECT_EQ(last["pbs"]["server"], pbs_->address());
  EXPECT_EQ(last["pbs"]["datastore"], "store1");
  EXPECT_EQ(last["file"]["job"], "Docs");
  EXPECT_EQ(last["file"]["id"], "docs");
  EXPECT_EQ(last["file"]["pack_format"], results[0]["pack_format"]);
  // The summary adds up the files of both sources.
  EXPECT_EQ(last["file"]["files"], results[0]["files"].get<int>() + results[1]["files"].get<int>());

  std::vector<json> posts = manager_->Reports();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["method"], "POST");
  EXPECT_EQ(posts[0]["headers"]["Authorization"], "Bearer [report token]");
  // The request line carries the body as a string, hence the second parse. What was posted must
  // equal the summary file on disk.
  EXPECT_EQ(json::parse(posts[0]["body"].get<std::string>()), last);

  // The snapshot verifies, carries the three files, and its image is the pack.
  std::unique_ptr<pbsfake::Datastore> ds = Store();
  ASSERT_TRUE(ds);
  const std::vector<int64_t> times = ds->SnapshotTimes(Group());
  ASSERT_EQ(times.size(), 1u);
  const pbsfake::SnapshotKey snap{.group = Group(), .time = times[0]};
  EXPECT_TRUE(ds->IsFinished(snap));
  // Verify returns an error value, so false means that it found nothing wrong.
  EXPECT_FALSE(pbsfake::Verify(*ds, snap));
  const std::vector<std::string> files = ds->SnapshotFiles(snap);
  for (const char* want : {"pack.img.fidx", "packgen.blob", "catalog.db.blob"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), want), files.end()) << want;
  }
  Result<json> manifest = ds->LoadManifest(snap);
  ASSERT_TRUE(manifest) << manifest.error().Message();
  for (const json& f : (*manifest)["files"]) {
    if (f["filename"] == "pack.img.fidx") {
      EXPECT_EQ(f["size"], fs::file_size(PackDir() + "/tree.pack"));
    }
  }
  // On a first run nothing is on the server yet, so the upload is as long as the whole pack.
  EXPECT_EQ(results[0]["uploaded_bytes"], fs::file_size(PackDir() + "/tree.pack"));

  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(PackDir() + "/catalog")) copies.push_back(e.path().string());
  // One run leaves one catalogue copy beside the pack.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(Sqlite(copies[0], "PRAGMA integrity_check"), "ok\n");
  ExpectRestores("C:\\data", host_.HostPath("C:\\data"));
  ExpectRestores("D:\\more", host_.HostPath("D:\\more"));
  ExpectNoCopies();

  // report -last sends the same document again.
  RunResult again = Vellbrim(host_.DataDir(), {"report", "-last", "-config", host_.ConfigPath()}, "", ManagerEnv());
  EXPECT_EQ(again.code, 0) << again.err;
  // The second post is the stored summary. No wait is needed, because the command has ended by the
  // time the log is read.
  posts = manager_->Reports();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(json::parse(posts[1]["body"].get<std::string>()), last);

  // A manager that answers 503: the run still succeeds, and its summary is
  // written and kept in the spool.
  StartManager({"-refuse", "reports:10:503"});
  r = Job({"-dest", "", "-dest", "Offsite"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string written = Slurp(host_.DataDir() + "/last-run.json");
  // Differs from the first summary, which shows that this run wrote a new file and did not leave
  // the old one in place.
  EXPECT_NE(json::parse(written), last);
  std::vector<std::string> spooled;
  for (const auto& e : fs::directory_iterator(host_.DataDir() + "/report-spool")) {
    spooled.push_back(Slurp(e.path().string()));
  }
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(json::parse(spooled[0]), json::parse(written));
}

TEST_F(FileJobTest, IncrementalFromTheJournal) {
  RunResult r = Job({"-dest", "", "-dest", "Offsite"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Taken before the second run makes the pack longer; the resume point is compared with it below.
  const auto first_pack = fs::file_size(PackDir() + "/tree.pack");

  ASSERT_FALSE(host_.C().Create("data\\new.txt", "fresh\n"));
  // Overwrites five bytes in place: "alpha" becomes "ALPHA", and the size stays the same.
  ASSERT_FALSE(host_.C().Write("data\\a.txt", 0, "ALPHA"));
  ASSERT_FALSE(host_.C().Rename("data\\sub\\b.bin", "data\\sub\\c.bin"));
  ASSERT_FALSE(host_.D().Remove("more\\m.txt"));
  ASSERT_FALSE(host_.D().Create("more\\n.txt", "another\n"));
  r = Job({"-dest", "", "-dest", "Offsite"});
  ASSERT_EQ(r.code, 0) << r.err;
  const json results = json::parse(r.out);
  ASSERT_EQ(results.size(), 2u);
  for (const json& res : results) EXPECT_EQ(res["mode"], "incremental") << results;
  // New and rewritten; a rename moves its row without reading the file.
  EXPECT_EQ(results[0]["changed"], 2);
  EXPECT_EQ(results[0]["forgotten"], 1);
  EXPECT_EQ(results[1]["changed"], 1);
  EXPECT_EQ(results[1]["forgotten"], 1);
  EXPECT_NE(r.err.find("resuming from the newest committed snapshot"), std::string::npos) << r.err;
  // The push resumes at the full length of the first pack, so the bytes already on the server are
  // not sent again.
  EXPECT_NE(r.err.find("resumed_from=" + std::to_string(first_pack)), std::string::npos) << r.err;
  // Walks the live folder as it is now, so the renamed file is restored under its new name c.bin.
  ExpectRestores("C:\\data", host_.HostPath("C:\\data"));
  ExpectRestores("D:\\more", host_.HostPath("D:\\more"));
}

TEST_F(FileJobTest, KilledMidRun) {
  // Enough files for a batch commit of a format-1 build before its end,
  // and a pack of several MiB.
  ASSERT_FALSE(host_.C().Mkdir("data\\many"));
  for (int i = 0; i < 1100; ++i) {
    // Sizes run from 3000 to 3096 bytes and the letter changes with each file. The pair of size
    // and letter repeats after 97 * 26 = 2522 files, so no two of the 1100 are alike. Together
    // they hold about 3.35 million bytes, enough for several commits of 1M.
    ASSERT_FALSE(host_.C().Create("data\\many\\f" + std::to_string(i), std::string(3000 + i % 97, 'a' + i % 26)));
  }
  RunResult r = Job({"-dest", "Offsite", "-format", "1", "-crash-point", "batch-committed", "-crash-count", "1"});
  ASSERT_NE(r.code, 0);
  // An ordinary error ends with 1, so a code other than 0 and 1 shows that the run was cut off at
  // the crash point and did not fail in the normal way.
  ASSERT_NE(r.code, 1) << r.err;
  // The killed process had no chance to remove its lock; the next run has to get past it.
  EXPECT_TRUE(fs::exists(Working() + ".lock"));
  // COALESCE turns an empty table into 0, so stoll has a number to read and the next check fails
  // with a clear value.
  const int64_t committed = std::stoll(Sqlite(Working(), "SELECT COALESCE(MAX(committed), 0) FROM build_prefix"));
  ASSERT_GT(committed, 0);
  // Kept now, because the next run writes to the same pack. The committed bytes must come through
  // that run unchanged.
  const std::string before = Slurp(PackDir() + "/tree.pack").substr(0, static_cast<size_t>(committed));

  r = Job({"-dest", "Offsite", "-format", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("removed a snapshot left by an earlier run"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("continued the build that did not finish from its committed prefix"), std::string::npos);
  EXPECT_NE(r.err.find("committed_bytes=" + std::to_string(committed)), std::string::npos) << r.err;
  const json results = json::parse(r.out);
  EXPECT_EQ(results[0]["resumed"], true);
  EXPECT_EQ(results[0]["resumed_from_bytes"], committed);
  // Compares hashes, so that a mismatch prints two short strings and not megabytes of content.
  EXPECT_EQ(Sha256Hex(Slurp(PackDir() + "/tree.pack").substr(0, static_cast<size_t>(committed))), Sha256Hex(before));
  EXPECT_FALSE(fs::exists(Working() + ".lock"));
  ExpectNoCopies();

  // Killed after the first of several commits of a push: the next run
  // appends nothing and its push goes on from that snapshot.
  r = Job({"-dest", "", "-dest", "Offsite", "-commit-every", "1M", "-crash-point", "push-committed"});
  ASSERT_NE(r.code, 0);
  ASSERT_NE(r.code, 1) << r.err;
  std::unique_ptr<pbsfake::Datastore> ds = Store();
  ASSERT_TRUE(ds);
  // The push was cut off after one commit, so the group holds one snapshot.
  ASSERT_EQ(ds->SnapshotTimes(Group()).size(), 1u);
  r = Job({"-dest", "", "-dest", "Offsite", "-commit-every", "1M"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The sources have not changed and the pack was already built, so the pack must not grow.
  for (const json& res : json::parse(r.out)) EXPECT_EQ(res["appended_bytes"], 0) << res;
  // 1048576 bytes is the 1M of one commit, the part that reached the server before the crash.
  EXPECT_NE(r.err.find("resuming from the newest committed snapshot\" bytes=1048576"), std::string::npos)
      << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  // Uses the datastore opened before this run, so it relies on the folder being read anew at each
  // call.
  const std::vector<int64_t> times = ds->SnapshotTimes(Group());
  // One snapshot from the killed push and at least two from the resumed one.
  ASSERT_GT(times.size(), 2u);
  const std::vector<std::string> last = ds->SnapshotFiles({.group = Group(), .time = times.back()});
  EXPECT_NE(std::find(last.begin(), last.end(), "catalog.db.blob"), last.end());
  ExpectRestores("C:\\data", host_.HostPath("C:\\data"), false);
}

// ".NET builds" has the id ".net-builds", which the server refuses as a
// backup id: the push goes to "net-builds", the job folder keeps the id.
TEST_F(FileJobTest, DotNamePushesAndRestores) {
  RunResult r = Driver({"-job", ".NET builds", "-path", "C:\\data"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // On disk the leading dot has become a dash. No -dest is given here, and the pack lies in the
  // host's data folder.
  EXPECT_TRUE(fs::exists(host_.DataDir() + "/dirjobs/-net-builds/tree.pack"));
  std::unique_ptr<pbsfake::Datastore> ds = Store();
  ASSERT_TRUE(ds);
  const pbsfake::GroupKey group{.ns = "", .type = "host", .id = "net-builds"};
  const std::vector<int64_t> times = ds->SnapshotTimes(group);
  ASSERT_EQ(times.size(), 1u);
  EXPECT_FALSE(pbsfake::Verify(*ds, {.group = group, .time = times[0]}));

  const std::string out = host_.DataDir() + "/../tree";
  // Restores from the server through the configuration; neither the pack nor the catalogue on disk
  // is named.
  RunResult t = Vellbrim(host_.DataDir(), {"dir-restore-tree", "-config", host_.ConfigPath(), "-id", "net-builds",
                                           "-out", out, "-allow-missing-acl"});
  ASSERT_EQ(t.code, 0) << t.out << t.err;
  // diff prints nothing for equal trees, so the output is just "same". Differences and error
  // messages go into the same output and make the comparison fail.
  EXPECT_EQ(Sh("diff -r '" + host_.HostPath("C:\\data") + "' '" + out + "' 2>&1 && echo same"), "same\n")
      << t.out;
}

TEST_F(FileJobTest, HostileInput) {
  const std::string top = host_.DataDir() + "/..";
  // Covers the folder above the data folder too, so a folder created by climbing up through the id
  // would show in the comparison.
  const std::set<std::string> before = Folders(top);
  RunResult r = Driver({"-job", "Docs", "-id", "x\\..\\..\\Users", "-path", "C:\\data"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The message quotes the id with its backslashes doubled, and the C++ literal doubles them once
  // more.
  EXPECT_TRUE(r.err.ends_with("error: the job id \"x\\\\..\\\\..\\\\Users\" cannot name a folder\n")) << r.err;
  EXPECT_EQ(Folders(top), before);

  // The destination is looked up by name among those the host has, so a relative path is just an
  // unknown name.
  r = Driver({"-job", "Docs", "-path", "C:\\data", "-dest", "..\\x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("error: this host has no destination called \"..\\\\x\"\n")) << r.err;
}

}  // namespace
}  // namespace vellbrim::e2e
