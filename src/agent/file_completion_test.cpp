// The end of a file run against the fake PBS server: the push, what a failed
// root or a failed push leaves, the scrub after the completion hook, and the
// lenient reading of the commit step.
#include "agent/file_completion.h"

#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include <gtest/gtest.h>

#include "agent/file_run_fixture_test.h"
#include "dirbackup/appender.h"
#include "dirbackup/exclude.h"
#include "dirbackup/fixture_test.h"
#include "dirbackup/push.h"
#include "dirbackup/push_fixture_test.h"
#include "dirbackup/roots.h"
#include "pbs/api.h"
#include "testing/support/data.h"

namespace vellbrim::agent {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

// Seals the pack's tail into a segment at every commit past n bytes.
class LowSeal {
 public:
  // The old limit is already in saved_ when this body runs, because member initialisers come
  // first. The destructor puts it back, so the low limit lasts as long as the object's scope.
  explicit LowSeal(int64_t n) { dirbackup::PackSealBytes = n; }
  ~LowSeal() { dirbackup::PackSealBytes = saved_; }

 private:
  int64_t saved_ = dirbackup::PackSealBytes;
};

class FileCompletionTest : public FileRunTest {
 protected:
  // The sealed segments and the tail of a job's pack, in bytes.
  static int64_t packBytes(const std::string& dir) {
    int64_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name == "tree.pack" || (name.starts_with("tree-") && name.ends_with(".pack"))) {
        n += static_cast<int64_t>(e.file_size());
      }
    }
    return n;
  }

  // The position of the first record whose message is msg, or -1.
  int64_t recordAt(std::string_view msg) const {
    const std::vector<Record> recs = log_->Records();
    for (size_t i = 0; i < recs.size(); ++i) {
      if (recs[i].message == msg) return static_cast<int64_t>(i);
    }
    return -1;
  }
  // Looks for the word in every message, so one check covers the scrub's good, bad and failed
  // reports.
  bool anyScrubRecord() const {
    for (const Record& r : log_->Records()) {
      if (r.message.find("scrub") != std::string::npos) return true;
    }
    return false;
  }

  std::vector<std::string> snapshotFiles(const std::string& id, int64_t time) {
    return pbs_->datastore().SnapshotFiles(
        pbsfake::SnapshotKey{.group = {.ns = "", .type = "host", .id = id}, .time = time});
  }

  // Turns the whole list into one text, so a test can compare results taken at two moments with
  // one equality check.
  static std::string json(const std::vector<FileBackupResult>& results) {
    JsonWriter w;
    w.BeginArray();
    for (const FileBackupResult& r : results) r.WriteJson(w);
    return w.EndArray().str();
  }
};

// Two roots share one pack, pushed in small steps so that the push leaves several snapshots. The
// test checks the count, where the catalogue went and that the hook sits between the push and the
// scrub.
TEST_F(FileCompletionTest, PushesAChainThenScrubsAfterTheHook) {
  startPBS();
  // Seals early, so that a small job already has a segment for the scrub to read.
  LowSeal seal(1024);
  FileBackupRequest req = request({"C:\\data", "D:\\docs"});
  // No destinations at all means PBS alone, and the pack stays in the data directory, where dir
  // looks for it below.
  req.Destinations = {};
  // The blank must not hide the suffix: 2 KiB steps, not 2 bytes.
  req.CommitEvery = "2K ";
  int64_t hooked_at = -1;
  req.OnBackupComplete = [&](const FileBackupDone&) {
    // The number of records so far equals the position of the next one: a record at a lower
    // position was logged before the hook, any other after it.
    hooked_at = static_cast<int64_t>(log_->Records().size());
  };
  FileBackupOutcome out = run(req);
  ASSERT_FALSE(out.err) << out.err.Message() << "\n" << logText();

  const std::string dir = host_.DataDir() + "/dirjobs/docs";
  ASSERT_TRUE(fs::exists(dir + "/tree-000001.pack"));
  const int64_t bytes = packBytes(dir);
  for (const FileBackupResult& r : out.results) EXPECT_EQ(r.Uploaded, bytes) << r.Path;
  const std::vector<int64_t> chain = snapshots("docs");
  // Rounds up, one snapshot per started 2 KiB step: 5000 bytes would give (5000 + 2047) / 2048 =
  // 3.
  ASSERT_EQ(static_cast<int64_t>(chain.size()), (bytes + 2047) / 2048);
  for (size_t i = 0; i < chain.size(); ++i) {
    const std::vector<std::string> files = snapshotFiles("docs", chain[i]);
    // The catalogue goes up with the last step only, so the earlier snapshots of the chain must
    // not have it.
    const bool has_catalogue = std::find(files.begin(), files.end(), "catalog.db.blob") != files.end();
    EXPECT_EQ(has_catalogue, i + 1 == chain.size()) << i;
  }
  // The push announces the upload for each root in result order, so D: comes last.
  EXPECT_EQ(obs_->Lines("Phase").back(), R"({"call":"Phase","unit":"D:/docs","phase":"upload"})");

  const int64_t uploaded = recordAt("uploaded the job's pack once for every directory in it");
  const int64_t scrubbed = recordAt("scrubbed sealed segments");
  ASSERT_GE(uploaded, 0) << logText();
  ASSERT_GE(scrubbed, 0) << logText();
  EXPECT_LT(uploaded, hooked_at);
  EXPECT_GT(scrubbed, hooked_at);
}

TEST_F(FileCompletionTest, AnUnknownUnitTakesTheDefaultStepWithOneWarning) {
  startPBS();
  LowSeal seal(1024);
  FileBackupRequest req = request({"C:\\data"});
  req.Destinations = {};
  // The B makes the whole text unreadable as a size, so parseSize gives 0 and the push uses its
  // default step. This small pack fits in one such step, hence the single snapshot.
  req.CommitEvery = "2GB";
  FileBackupOutcome out = run(req);
  ASSERT_FALSE(out.err) << out.err.Message() << "\n" << logText();
  EXPECT_EQ(snapshots("docs").size(), 1u) << logText();
  int warnings = 0;
  for (const Record& r : log_->Records()) {
    if (r.message.find("commit step") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1) << logText();
  EXPECT_NE(logText().find("the commit step is not a positive size, so the push commits every 2 GiB"),
            std::string::npos);
  EXPECT_NE(logText().find("2GB"), std::string::npos);
}

// The job's pack grew and its push plans to resume, but another pack's
// writer holds the group and commits while the push waits: the push must
// not extend that snapshot, and says so.
TEST_F(FileCompletionTest, APushThatWaitedDoesNotExtendAnotherPacksSnapshot) {
  startPBS();
  FileBackupRequest req = request({"C:\\data"});
  req.Destinations = {};
  ASSERT_FALSE(run(req).err) << logText();
  // Past one 4 MiB chunk, so that extending the other image would take its
  // first chunk for this pack's.
  ASSERT_FALSE(host_.C().Create("data\\grown.bin", testsupport::RandomBytes(9 << 20, 3)));
  auto client = pbs::NewClient(pbs_->ClientConfig());
  ASSERT_TRUE(client);
  // 5 MiB of one repeated letter, so the foreign snapshot also holds more than one 4 MiB chunk and
  // its bytes differ from this pack's.
  const std::string other(5 << 20, 'o');
  // Its time is one past the newest snapshot, so once finished it is the latest in the group.
  std::unique_ptr<pbs::BackupWriter> held = dirbackup::OpenOtherWriter(
      *client, "docs", snapshots("docs").back() + 1, other, std::string(32, 'b'));
  ASSERT_TRUE(held);
  int waits = 0;
  // Replaces the real waiting: the first wait finishes the foreign backup and drops its writer,
  // which frees the group, and returning no error lets the push try again. The check on held keeps
  // a second wait from using a dropped writer.
  dirbackup::Swap<std::function<Error(const Context&, Duration)>> wait(
      dirbackup::lockWait, [&](const Context&, Duration) {
        ++waits;
        if (held) {
          EXPECT_FALSE(held->Finish(Context::Background()));
        }
        held.reset();
        return Error();
      });
  FileBackupOutcome out = run(req);
  ASSERT_FALSE(out.err) << out.err.Message() << "\n" << logText();
  EXPECT_EQ(waits, 1);
  EXPECT_GE(recordAt("not extending the planned snapshot, reading the whole pack"), 0) << logText();
  const std::string dir = host_.DataDir() + "/dirjobs/docs";
  auto gen = dirbackup::catalogueGeneration(dir + "/tree.db");
  ASSERT_TRUE(gen);
  EXPECT_EQ(dirbackup::ExpectImagesOfThePack(*client, "docs", slurp(dir + "/tree.pack"), *gen), 2);
}

TEST_F(FileCompletionTest, AFailedRootPushesNothingAndScrubsNothing) {
  startPBS();
  LowSeal seal(1024);
  FileBackupRequest req = request({"C:\\data", "D:\\docs"});
  req.Destinations = {""};
  ASSERT_FALSE(run(req).err) << logText();
  const std::vector<int64_t> before = snapshots("docs");
  ASSERT_EQ(before.size(), 1u);

  // The copy of D: lacks the folder, so its reconcile fails.
  const vss::CreateFunc real = createShadow;
  createShadow = [&](const Context& ctx, std::string_view vol) -> Result<vss::Shadow> {
    Result<vss::Shadow> sh = real(ctx, vol);
    // Only the copy of D: is damaged, and only after the real call made it, so C: still succeeds.
    if (sh && vol == "D:") fs::remove_all(host_.HostPath(sh->Device + "\\docs"));
    return sh;
  };
  // Reconcile mode ignores the journal, so D: has to be walked and its missing folder noticed.
  req.Mode = "reconcile";
  std::vector<FileBackupResult> hooked;
  req.OnBackupComplete = [&](const FileBackupDone& d) { hooked = d.Results; };
  FileBackupOutcome out = run(req);
  // Put back before the checks, so that a failing ASSERT cannot leave the altered function in
  // place for later tests.
  createShadow = real;

  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_TRUE(out.results[0].Error.empty()) << out.results[0].Error;
  ASSERT_FALSE(out.results[1].Error.empty());
  EXPECT_EQ(out.err.Message(), out.results[1].Error);
  EXPECT_EQ(hooked.size(), 2u);
  EXPECT_EQ(snapshots("docs"), before);
  EXPECT_FALSE(anyScrubRecord()) << logText();
  for (const std::string& line : obs_->Lines("Phase")) EXPECT_EQ(line.find("upload"), std::string::npos);
}

TEST_F(FileCompletionTest, AFailedPushFailsEveryRootAndKeepsWhatWasRecorded) {
  startPBS();
  LowSeal seal(1024);
  pbs_->faults().RefuseNext("upgrade-backup", 1000, 400, "the test refuses every backup");
  FileBackupRequest req = request({"C:\\data", "D:\\docs"});
  // The blank entry asks for the push and the named one holds the pack, so this run has both a
  // catalogue copy to write and a push to fail.
  req.Destinations = {"", "Offsite"};
  bool hooked = false;
  req.OnBackupComplete = [&](const FileBackupDone& d) {
    hooked = true;
    EXPECT_EQ(d.Err.Message(), d.Results[0].Error);
  };
  FileBackupOutcome out = run(req);

  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.Message().find("the test refuses every backup"), std::string::npos) << out.err.Message();
  // The typed error must survive: the run returns the push's own error, while the results hold
  // only its text.
  EXPECT_NE(As<pbs::APIError>(out.err), nullptr);
  for (const FileBackupResult& r : out.results) {
    EXPECT_EQ(r.Error, out.err.Message());
    EXPECT_EQ(r.Uploaded, 0);
  }
  EXPECT_TRUE(hooked);
  EXPECT_TRUE(snapshots("docs").empty());

  const std::string working = host_.DataDir() + "/dirjobs/docs/tree.db";
  const std::string keys = "'" + dirbackup::JournalCursorKey("C:") + "', '" + dirbackup::JournalCursorKey("D:") +
                           "', '" + dirbackup::ExclusionMetaKey(1) + "', '" + dirbackup::ExclusionMetaKey(2) + "'";
  // Two journal cursors and two exclusion records make 4 keys, all written before the push was
  // tried.
  EXPECT_EQ(dirbackup::Cli(working, "SELECT count(*) FROM meta WHERE key IN (" + keys + ")"), "4\n");
  int copies = 0;
  for (const auto& e : fs::directory_iterator(jobDir("docs") + "/catalog")) copies += e.path().extension() == ".db";
  EXPECT_EQ(copies, 1);
  // A failed push does not stop the scrub, since the roots themselves succeeded.
  EXPECT_GE(recordAt("scrubbed sealed segments"), 0) << logText();
}

TEST_F(FileCompletionTest, ANamedDestinationAloneNeedsNoPBS) {
  // Without a blank destination no PBS client is built, so an empty PBS configuration must not
  // refuse the run.
  host_.Config().PBS = {};
  FileBackupOutcome out = run(request({"C:\\data"}));
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.results[0].Uploaded, 0);
  EXPECT_EQ(recordAt("uploaded the job's pack once for every directory in it"), -1);
}

TEST_F(FileCompletionTest, ScrubMismatchesAreWarnedAndChangeNothing) {
  {
    // Lives in its own block, so that the low limit is gone before the second job below runs.
    LowSeal seal(1024);
    std::string hooked;
    FileBackupRequest req = request({"C:\\data"});
    // Damage lands after the hook, before the scrub.
    req.OnBackupComplete = [&](const FileBackupDone& d) {
      hooked = json(d.Results);
      // The lowest offset of a file with content, so the changed byte belongs to data that the
      // catalogue describes and falls in the first segment.
      const std::string first = dirbackup::Cli(
          host_.DataDir() + "/dirjobs/docs/tree.db",
          "SELECT archive_offset FROM files WHERE archive_length > 0 ORDER BY archive_offset LIMIT 1");
      const int fd = ::open((jobDir("docs") + "/tree-000001.pack").c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      char b = 0;
      const off_t at = std::stoll(first);
      ASSERT_EQ(::pread(fd, &b, 1, at), 1);
      // Flipping one bit always gives a different byte, whatever was there.
      b = static_cast<char>(b ^ 0x40);
      ASSERT_EQ(::pwrite(fd, &b, 1, at), 1);
      ::close(fd);
    };
    FileBackupOutcome out = run(req);
    ASSERT_FALSE(out.err) << out.err.Message();
    // The results returned after the scrub must equal those the hook saw before it.
    EXPECT_EQ(json(out.results), hooked);
    const int64_t found = recordAt("the scrub found bytes that do not match the catalogue");
    ASSERT_GE(found, 0) << logText();
    EXPECT_NE(logText().find("mismatches=1"), std::string::npos);
    EXPECT_GT(recordAt("a sealed segment holds bytes that do not match the catalogue"), -1);
    // Mismatches end the scrub's report early, so the closing message must be absent.
    EXPECT_EQ(recordAt("scrubbed sealed segments"), -1);
  }
  // A pack without sealed segments: the scrub says nothing.
  FileBackupRequest req = request({"C:\\data"});
  req.ID = "plain";
  FileBackupOutcome out = run(req);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_FALSE(fs::exists(jobDir("plain") + "/tree-000001.pack"));
  EXPECT_FALSE(anyScrubRecord()) << logText();
}

// Both readings of one size text: the console's, which refuses what it
// cannot read, and the file job's, which gives 0 (the push's default) for
// the same texts.
TEST(ParseSizeTest, ConsoleAndFileJobReadings) {
  // One size serves both readings, because parseSize gives 0 exactly where ParseSize refuses. The
  // refusals quote the text after trimming, upper-casing and removing a known suffix: "2_G" is
  // reported as "2_". The fraction in "1.5G" is dropped, giving 1 GiB, so "0.5G" becomes 0 and is
  // refused as not positive.
  struct Case {
    std::string text;
    int64_t size;     // 0: refused with err
    const char* err;
  } cases[] = {
      {"2G", 2 * kGiB, ""},
      {"2g", 2 * kGiB, ""},
      {"512M", 512LL << 20, ""},
      {"4096", 4096, ""},
      {"1.5G", kGiB, ""},
      {"1g", kGiB, ""},
      {"4k", 4096, ""},
      {"3T", 3LL << 40, ""},
      {"+7", 7, ""},
      {"10 M", 10LL << 20, ""},
      // A unit this system does not know is no size, not a few bytes.
      {"2GB", 0, "\"2GB\" is not a size"},
      {"10 MiB", 0, "\"10 MIB\" is not a size"},
      {"4Gb", 0, "\"4GB\" is not a size"},
      {"5 bytes", 0, "\"5 BYTES\" is not a size"},
      // Nor is a number written with separators, or a bare fraction.
      {"2,147,483,648", 0, "\"2,147,483,648\" is not a size"},
      {"2 000 000", 0, "\"2 000 000\" is not a size"},
      {"2_000_000", 0, "\"2_000_000\" is not a size"},
      {"1.5", 0, "\"1.5\" is not a size"},
      {"2_G", 0, "\"2_\" is not a size"},
      {"2G2", 0, "\"2G2\" is not a size"},
      {"2.G", 0, "\"2.\" is not a size"},
      {"1.5.5G", 0, "\"1.5.5\" is not a size"},
      {"2-", 0, "\"2-\" is not a size"},
      // Blanks and tabs around the text never hide the suffix.
      {" 2G ", 2 * kGiB, ""},
      {"2G ", 2 * kGiB, ""},
      {"\t 2G\t", 2 * kGiB, ""},
      {"", 0, "empty size"},
      {"  ", 0, "empty size"},
      {"abc", 0, "\"ABC\" is not a size"},
      {"G", 0, "\"\" is not a size"},
      {"x5G", 0, "\"X5\" is not a size"},
      {" 64k ", 65536, ""},
      {"0", 0, "\"0\" is not a positive size"},
      {"0.5G", 0, "\"0.5\" is not a positive size"},
      {"-3", 0, "\"-3\" is not a positive size"},
      {"-1G", 0, "\"-1\" is not a positive size"},
      {"9999999999T", 0, "\"9999999999\" is not a size"},
      {"-9999999999T", 0, "\"-9999999999\" is not a positive size"},
      {"99999999999999999999999", 0, "\"99999999999999999999999\" is not a size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE('"' + c.text + '"');
    EXPECT_EQ(parseSize(c.text), c.size);
    Result<int64_t> got = dirbackup::ParseSize(c.text);
    // An empty err marks a text that both readings accept.
    if (*c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.size);
    }
  }
}

}  // namespace
}  // namespace vellbrim::agent
