// A repack whose source changes under it, whose destination stores other
// bytes than it accepted, whose restore points are hostile, or whose
// staging folder is tampered with: each is refused, nothing is published
// and the stage is removed.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/syserror.h"
#include "dirbackup/packformat.h"
#include "dirbackup/repack_fixture_test.h"
#include "dirbackup/repack_run.h"

namespace vellbrim::dirbackup {
namespace {

namespace fs = std::filesystem;
// The source is built with 131072-byte segments and repacked to 102400, so the boundaries have to
// move.
constexpr int64_t kBuildSeal = 128 * 1024;
constexpr int64_t kSeal = 100 * 1024;

// A local file whose writes may flip their first byte and whose status
// may claim one byte more than it holds.
class TamperedFile final : public PackFile {
 public:
  // Takes ownership of f. The flip is armed once per file, while the extra bytes are added on
  // every successful Stat.
  TamperedFile(std::unique_ptr<PackFile> f, bool flip, int64_t extra)
      : f_(std::move(f)), flip_(flip), extra_(extra) {}
  Error Close() override { return f_->Close(); }
  std::string Name() const override { return f_->Name(); }
  IOResult ReadAt(std::span<uint8_t> buf, int64_t off) override { return f_->ReadAt(buf, off); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return f_->Seek(offset, whence); }
  Result<FileInfo> Stat() override {
    Result<FileInfo> fi = f_->Stat();
    if (fi) fi->Size += extra_;
    return fi;
  }
  Error Sync() override { return f_->Sync(); }
  Error Truncate(int64_t size) override { return f_->Truncate(size); }
  IOResult Write(std::span<const uint8_t> buf) override {
    // An empty write has no byte to flip, so it passes through and leaves the flip armed for the
    // next one.
    if (!flip_ || buf.empty()) return f_->Write(buf);
    // The caller's buffer is read-only, so the damage is done to a copy. The length stays the
    // same, which means that only a check of the content can notice it.
    std::vector<uint8_t> copy(buf.begin(), buf.end());
    copy[0] ^= 0xff;
    // Disarmed after one use, so exactly one byte of the file is wrong.
    flip_ = false;
    return f_->Write(copy);
  }
  IOResult WriteAt(std::span<const uint8_t> buf, int64_t off) override { return f_->WriteAt(buf, off); }

 private:
  std::unique_ptr<PackFile> f_;
  bool flip_;
  int64_t extra_;
};

class RepackFaultsTest : public ::testing::Test, public RepackFixture {
 protected:
  // The source is hashed last, after both restore points are made, or their files would later look
  // like changes made by the run. The lines are joined in directory order, and ExpectNothingLeft
  // walks the folder the same way.
  RepackFaultsTest() {
    Make(PackFormatV2, kBuildSeal);
    RestorePoint(kRestorePoint1);
    RestorePoint(kRestorePoint2);
    for (const auto& e : fs::recursive_directory_iterator(JobHost())) {
      if (e.is_regular_file()) hashes_ += Shell("sha256sum '" + e.path().string() + "'");
    }
    hashes_ += Shell("sha256sum '" + WorkingHost() + "'");
  }

  // The staging folder of the run under way.
  std::string StageHost() const {
    // Relies on there being one stage at a time, as the first match is returned. The empty string
    // means that no run has a stage in place.
    for (const auto& e : fs::directory_iterator(Host("w"))) {
      if (e.path().filename().string().starts_with("new.incomplete-")) return e.path().string();
    }
    return "";
  }

  // A failed run that left nothing: no output, no stage, no scratch
  // folder; the source as it was when touched is false.
  void ExpectNothingLeft(const RepackOutcome& out, const std::string& err, bool touched = false) {
    EXPECT_NE(out.err.Message().find(err), std::string::npos) << out.err.Message();
    EXPECT_FALSE(out.stats.Published);
    EXPECT_TRUE(out.stats.Stage.empty()) << out.stats.Stage;
    EXPECT_EQ(Beside(), "job src ");
    EXPECT_TRUE(ScratchEmpty());
    // A failed run must also give up the lock file beside the working catalogue.
    EXPECT_FALSE(fs::exists(WorkingHost() + ".lock"));
    // Tests that alter the source themselves stop here, because the hashes from the constructor
    // can no longer match.
    if (touched) return;
    std::string now;
    for (const auto& e : fs::recursive_directory_iterator(JobHost())) {
      if (e.is_regular_file()) now += Shell("sha256sum '" + e.path().string() + "'");
    }
    now += Shell("sha256sum '" + WorkingHost() + "'");
    EXPECT_EQ(now, hashes_);
  }

  // Options whose progress calls act once on the first call of phase.
  RepackOptions OnFirst(const std::string& phase, std::function<void()> act) {
    // The action runs inside the progress call, in the middle of the repack, which lets a test
    // change files at a known phase.
    RepackOptions o = Opt(kSeal);
    // Shared between copies of the callback, because a plain captured flag would be duplicated
    // with each copy of the std::function and the action could then run more than once.
    auto done = std::make_shared<bool>(false);
    o.Progress = [phase, act, done](const RepackProgress& p) {
      if (p.Phase == phase && !*done) {
        *done = true;
        act();
      }
    };
    return o;
  }

  std::string hashes_;
};

TEST_F(RepackFaultsTest, SourceChangingUnderTheRun) {
  // The three runs share one fixture, so each must put the source back before the next starts.
  const std::string tail = JobHost() + "/tree.pack";
  const int64_t tailBytes = static_cast<int64_t>(fs::file_size(tail));
  const std::string point = JobHost() + "/catalog/" + kRestorePoint1;
  const int64_t pointBytes = static_cast<int64_t>(fs::file_size(point));
  const std::string whole = testsupport::ReadText(tail);
  {
    // The cut comes after the tail was listed, so the run finds 1000 bytes where it expects
    // tailBytes. A listed length of 5000 would be reported as ending 4000 bytes early.
    RepackOutcome out = RepackPack(OnFirst("copy", [&] { fs::resize_file(tail, 1000); }));
    ExpectNothingLeft(out, fmt::format("write {}: tree.pack ended {} bytes before the length it was "
                                       "listed with",
                                       SegmentName(3), tailBytes - 1000),
                      true);
  }
  // Puts back the bytes saved in whole; otherwise the next run would start from a pack of 1000
  // bytes.
  std::ofstream(tail, std::ios::binary | std::ios::trunc) << whole;
  {
    // A grown tail is copied to its listed length.
    RepackOutcome out = RepackPack(OnFirst("copy", [&] { std::ofstream(tail, std::ios::app) << "more"; }));
    // Cuts the four appended bytes off again, so the tail has its listed length for the checks
    // that follow.
    fs::resize_file(tail, static_cast<uintmax_t>(tailBytes));
    ExpectPublished(out, {kRestorePoint1, kRestorePoint2});
    // The published set has to go, since the next run needs the output name free and is expected
    // to leave nothing behind.
    fs::remove_all(OutHost());
  }
  {
    // The restore point shrinks after its size was listed and before it is copied, so the two
    // sizes disagree. The message must give both.
    RepackOutcome out = RepackPack(OnFirst("verify", [&] { fs::resize_file(point, 4096); }));
    ExpectNothingLeft(out,
                      fmt::format("read the restore point {}: it is 4096 bytes and the directory "
                                  "listing said {}: the file changed while it was being copied",
                                  kRestorePoint1, pointBytes),
                      true);
  }
}

// The two cases are opposites: in the first the length is right and one byte is wrong, in the
// second the bytes are right and the reported size is one too large. Each needs a check of its own
// to be caught.
TEST_F(RepackFaultsTest, DestinationStoringOtherBytes) {
  struct Case {
    std::string name;
    bool flip;
    int64_t extra;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"flipped", true, 0, "the copy did not arrive intact, so nothing is published"},
           {"misreported", false, 1, "the staged catalogue tree.db holds "}}) {
    SCOPED_TRACE(c.name);
    Dest d;
    // Every file opened through this hook is wrapped, but only the chosen ones misbehave. The
    // names are logical Windows paths, hence the backslashes in the suffix below.
    d.OpenFile = [&](const std::string& name, int flag, uint32_t perm) -> Result<std::unique_ptr<PackFile>> {
      Result<std::unique_ptr<PackFile>> f = openFile(nullptr, name, flag, perm);
      if (!f) return f;
      const bool staged = name.find("new.incomplete-") != std::string::npos;
      const bool working = name.ends_with("working\\tree.db");
      // The flip is limited to one segment of the stage. The extra byte shows only on a handle
      // opened without kOpenCreate, so the handle that creates the catalogue reports the true size
      // and the lie appears when it is opened again.
      return std::unique_ptr<PackFile>(std::make_unique<TamperedFile>(
          std::move(*f), staged && c.flip && name.ends_with(SegmentName(2)),
          working && (flag & kOpenCreate) == 0 ? c.extra : 0));
    };
    RepackOptions o = Opt(kSeal);
    o.Dest = &d;
    RepackOutcome out = RepackPack(o);
    ExpectNothingLeft(out, c.err);
  }
}

TEST_F(RepackFaultsTest, HostileRestorePointsAreRefused) {
  const std::string point = JobHost() + "/catalog/" + kRestorePoint1;
  const std::string copy = Host("point.db");
  fs::copy_file(point, copy);
  // Returns an action to be run later, after the loop has put a fresh restore point in place. The
  // statement is captured by value because the temporary it comes from is gone by then.
  auto sql = [&](const std::string& s) { return [&, s] { Cli(point, s); }; };
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string err;
  };
  const std::string total = std::to_string(total_);
  // The cases fail at different stages. The file row starts 5 bytes before the pack's end and is
  // 10 long, so it ends 5 past it. The block row's end does not fit in 64 bits, which a plain sum
  // would miss. The trigger fires on the rewrite's own DELETE, and only the second digest shows
  // its effect.
  const std::vector<Case> cases = {
      {"not sqlite",
       [&] { std::ofstream(point, std::ios::trunc) << testsupport::RandomBytes(8192, 3); },
       "file is not a database"},
      {"overwritten index page",
       [&] {
         // SQLite numbers pages from 1, so page 5 begins after four pages of 4096 bytes and needs
         // seek=4. The first page stays whole, so the file still opens as a database and the
         // refusal has to come from the integrity check.
         const std::string page =
             Cli(point, "SELECT rootpage FROM sqlite_master WHERE name = 'files_content'");
         Shell("dd if=/dev/urandom of='" + point + "' bs=4096 seek=" +
               std::to_string(std::stoi(page) - 1) + " count=1 conv=notrunc 2>/dev/null");
       },
       "so it is not copied into a new set"},
      {"file rows past the pack",
       sql("UPDATE files SET archive_offset = " + total + " - 5, archive_length = 10 "
           "WHERE path = (SELECT MIN(path) FROM files)"),
       "holds 1 file row(s) whose bytes end past the " + total + "-byte pack being copied"},
      {"block rows past the pack",
       sql("UPDATE blocks SET offset = 9223372036854775000, stored_len = 1000 "
           "WHERE id = (SELECT MIN(id) FROM blocks)"),
       "holds 1 block row(s) whose bytes end past the " + total + "-byte pack being copied"},
      {"trigger editing files",
       sql("CREATE TRIGGER t AFTER DELETE ON pack_segments BEGIN UPDATE files SET mode = mode + 1; END"),
       "the copy's rows changed beyond the segment table: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the untouched copy, so damage from the one before does not carry over.
    fs::copy_file(copy, point, fs::copy_options::overwrite_existing);
    c.make();
    // Hashed after the damage is done: the run must leave even a refused restore point exactly as
    // it found it.
    const std::string before = Shell("sha256sum '" + point + "'");
    RepackOutcome out = RepackPack(Opt(kSeal));
    ExpectNothingLeft(out, c.err, true);
    // With two restore points in the set, the error has to say which one was refused.
    EXPECT_NE(out.err.Message().find(kRestorePoint1), std::string::npos) << out.err.Message();
    EXPECT_EQ(Shell("sha256sum '" + point + "'"), before);
  }
}

TEST_F(RepackFaultsTest, TamperedStagingFolder) {
  // The target of the planted link. Its file must survive, which shows that removing the stage
  // deletes the link and does not follow it.
  const std::string outside = Host("outside");
  fs::create_directories(outside);
  std::ofstream(outside + "/keep") << "keep";
  {
    // A link planted in the stage and an output made by someone else.
    RepackOutcome out = RepackPack(OnFirst("catalogue", [&] {
      fs::create_directory_symlink(outside, StageHost() + "/planted");
      fs::create_directory(OutHost());
    }));
    // This folder belongs to the test and not to the run, so it is removed before the check that
    // nothing is left.
    fs::remove(OutHost());
    ExpectNothingLeft(out,
                      "the output directory C:\\w\\new already exists: a repack never replaces an "
                      "existing set, so choose a name that is free");
    EXPECT_EQ(testsupport::ReadText(outside + "/keep"), "keep");
  }
  {
    // A stage that cannot be removed: one error record, Stage names it and
    // the run's own error is returned.
    Dest d;
    // Makes the clean-up fail, while the output folder created below makes the run itself fail.
    // The test can then see which of the two errors is returned.
    d.RemoveDir = [](const std::string& name) -> Error { return Errorf("remove {}: access denied", name); };
    RepackOptions o = OnFirst("verify", [&] { fs::create_directory(OutHost()); });
    o.Dest = &d;
    // Has to exist before the run starts, so that the records written during it are captured.
    LogCapture log;
    RepackOutcome out = RepackPack(o);
    EXPECT_NE(out.err.Message().find("already exists"), std::string::npos) << out.err.Message();
    EXPECT_FALSE(out.stats.Stage.empty());
    EXPECT_TRUE(fs::is_directory(StageHost()));
    // The run reports a logical path and StageHost gives a host path, so only the folder's name is
    // carried over for the comparison.
    EXPECT_EQ(out.stats.Stage, "C:\\w\\" + fs::path(StageHost()).filename().string());
    int errors = 0;
    for (const Record& r : log.Records()) errors += r.level == Level::kError ? 1 : 0;
    EXPECT_EQ(errors, 1);
    EXPECT_NE(log.Text().find("msg=\"the staging directory could not be removed and is left in "
                              "place; it is not a usable set\""),
              std::string::npos);
  }
}

TEST_F(RepackFaultsTest, CancelledBetweenRestorePoints) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel arrives during the first catalogue call, yet the restore point in hand is still
  // finished. The run stops before kRestorePoint2, so exactly one catalogue is counted.
  RepackOptions o = OnFirst("catalogue", [cancel] { cancel({}); });
  o.Ctx = ctx;
  RepackOutcome out = RepackPack(o);
  ExpectNothingLeft(out, fmt::format("the pack repack was cancelled: stopped before copying {}: "
                                     "context canceled",
                                     kRestorePoint2));
  // Callers tell a cancelled run from a failed one by this error value, so it must survive the
  // wrapping that adds the message.
  EXPECT_TRUE(Is(out.err, ErrRepackCancelled));
  EXPECT_EQ(out.stats.Catalogues, 1);
}

}  // namespace
}  // namespace vellbrim::dirbackup
