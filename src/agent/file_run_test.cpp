/*
 * Runs whole file jobs against the fake host and checks the results, the pack, the catalogues, the
 * log and the cleanup of shadow copies. The host lives as long as one test, so a first run is full
 * and later runs build on its pack, catalogue and journal cursor; many tests depend on that order.
 * Each call of run() installs a new observer and log, so logText() and obs_ speak of the latest
 * run alone. Some tests replace the process-wide functions createShadow and freeSpace, and must
 * put them back before an ASSERT can leave the test. The last tests call the volume grouping and
 * journal resuming directly, without a run.
 */
#include "agent/file_run.h"

#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "agent/file_run_fixture_test.h"
#include "agent/file_volumes.h"
#include "core/files.h"
#include "dirbackup/fixture_test.h"
#include "dirbackup/restore_local.h"
#include "local/secret.h"
#include "local/share_connect.h"
#include "local/share_session.h"
#include "testing/winshare_fake/fake.h"

namespace vellbrim::agent {
namespace {

// Takes one job through full, incremental and reconcile in turn. The steps share one pack, so each
// expected count rests on the edits made before it.
TEST_F(FileRunTest, TwoVolumesFullThenIncremental) {
  FileBackupOutcome first = run(request({"C:\\data", "D:\\docs"}));
  ASSERT_FALSE(first.err) << first.err.Message() << "\n" << logText();
  ASSERT_EQ(first.results.size(), 2u);
  EXPECT_EQ(first.results[0].Mode, "full");
  EXPECT_EQ(first.results[0].Files, 2);
  EXPECT_EQ(first.results[1].Files, 1);
  EXPECT_TRUE(first.results[0].Snapshot);
  EXPECT_EQ(first.results[0].Volume, "C:");
  EXPECT_EQ(first.results[0].Journal, "active");
  // One copy is taken for each volume, not for each run.
  EXPECT_EQ(creates(), 2);
  EXPECT_NE(logText().find("this job's directories are on more than one volume"), std::string::npos);
  EXPECT_EQ(devices(), 0);
  // An empty JSON array means that entries were written and taken out again; slurp would give an
  // empty string had the file never existed.
  EXPECT_EQ(ledger(), "[]");
  EXPECT_TRUE(fs::exists(jobDir("docs") + "/tree.pack"));
  // Counts .db files alone, so another kind of file left in the catalogue folder would not disturb
  // the result.
  int copies = 0;
  for (const auto& e : fs::directory_iterator(jobDir("docs") + "/catalog")) copies += e.path().extension() == ".db";
  EXPECT_EQ(copies, 1);

  ASSERT_FALSE(host_.C().Create("data\\new.txt", "fresh"));
  // The new text has the same five bytes as "alpha", so the file's size does not give the change
  // away. The restore below compares contents and would show a missed change.
  ASSERT_FALSE(host_.C().Write("data\\a.txt", 0, "ALPHA"));
  ASSERT_FALSE(host_.C().Rename("data\\sub\\b.txt", "data\\sub\\c.txt"));
  ASSERT_FALSE(host_.D().Remove("docs\\d.txt"));
  ASSERT_FALSE(host_.D().Create("docs\\e.txt", "echo"));
  FileBackupOutcome second = run(request({"C:\\data", "D:\\docs"}));
  ASSERT_FALSE(second.err) << second.err.Message() << "\n" << logText();
  EXPECT_EQ(second.results[0].Mode, "incremental");
  EXPECT_EQ(second.results[1].Mode, "incremental");
  // a.txt and the renamed c.txt make two and new.txt the third; the rename neither adds a file nor
  // leaves the old name behind.
  EXPECT_EQ(second.results[0].Files, 3);
  EXPECT_EQ(second.results[1].Files, 1);
  // On D: the count stays at one because e.txt replaces d.txt, so only Forgotten shows that the
  // removed file left the catalogue.
  EXPECT_EQ(second.results[1].Forgotten, 1);
  // Compares with the live folders, so it must come before any further edit to them.
  expectRestores("docs", host_.C().HostPath("data"), "C:\\data");
  expectRestores("docs", host_.D().HostPath("docs"), "D:\\docs");

  // An exclusion change reconciles every root and reads no journal.
  FileBackupRequest req = request({"C:\\data", "D:\\docs"});
  // Excluding sub drops c.txt, which takes C: from three files to two. The excluded folder is on
  // C: alone, yet D: has to reconcile too, because the exclusions belong to the job.
  req.ExcludePaths = {"C:\\data\\sub"};
  FileBackupOutcome third = run(req);
  ASSERT_FALSE(third.err) << third.err.Message();
  EXPECT_EQ(third.results[0].Mode, "reconcile");
  EXPECT_EQ(third.results[1].Mode, "reconcile");
  EXPECT_EQ(third.results[0].Files, 2);
  EXPECT_NE(logText().find("the job's exclusions have changed"), std::string::npos);
}

TEST_F(FileRunTest, ObserverCallsAndReleaseOrder) {
  std::vector<FileBackupDone> done;
  FileBackupRequest req = request({"C:\\data"});
  // The hook is called inside run(), so the captured vector is filled by the time run() returns.
  // Exactly one entry is expected for the whole run.
  req.OnBackupComplete = [&](const FileBackupDone& d) {
    done.push_back(d);
    // The hook runs after the observer's finish, while the copy still exists.
    EXPECT_EQ(devices(), 1);
  };
  FileBackupOutcome out = run(req);
  ASSERT_FALSE(out.err) << out.err.Message();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Results.size(), 1u);
  std::vector<std::string> calls;
  for (const std::string& line : obs_->Lines()) {
    // The searched text is 8 characters long. In {"call":"Phase",...} it is found at 1, so the
    // name starts at 9, and the next quote at 14 gives a length of 5.
    const size_t a = line.find("\"call\":\"") + 8;
    calls.push_back(line.substr(a, line.find('"', a) - a));
  }
  // Guards the fixed indexes below; a shorter list would be read past its end.
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[0], "RunStarted");
  EXPECT_EQ(calls[1], "VMStarted");
  // The observer gets the root with forward slashes, although the request spelled it with a
  // backslash.
  EXPECT_EQ(obs_->Lines("Phase").front(), R"({"call":"Phase","unit":"C:/data","phase":"scan"})");
  // The fixture's data folder holds two files, hence 2/2 once the scan has seen both.
  EXPECT_NE(obs_->Lines("Phase").back().find("scan 2/2"), std::string::npos);
  EXPECT_EQ(obs_->Lines("SetFileProgress").back(), R"({"call":"SetFileProgress","progress":null})");
  // VMFinished, RunFinished, then the progress record's end.
  const auto finished = std::find(calls.begin(), calls.end(), "VMFinished");
  ASSERT_NE(finished, calls.end());
  EXPECT_EQ(*(finished + 1), "RunFinished");
  EXPECT_EQ(calls.back(), "SetFileProgress");
  EXPECT_EQ(devices(), 0);
}

// Each case spoils one thing in a request that would otherwise run, and expects a refusal that
// leaves no results, no observer calls, no hook call and no shadow copy.
TEST_F(FileRunTest, RefusalsBeforeTheResults) {
  ASSERT_FALSE(host_.C().Create("notadir", "x"));
  struct Case {
    std::string name;
    std::function<void(FileBackupRequest&)> edit;
    // A part of the expected message, not all of it: the text of a system error may follow, as
    // after "is not readable: ".
    std::string want;
  } cases[] = {
      {"no paths", [](FileBackupRequest& r) { r.Paths.clear(); }, "no directories given"},
      {"id leaves the folder", [](FileBackupRequest& r) { r.ID = "x\\..\\..\\Users"; },
       "the job id \"x\\\\..\\\\..\\\\Users\" cannot name a folder"},
      {"missing root", [](FileBackupRequest& r) { r.Paths = {"C:\\nothere"}; }, "C:\\nothere is not readable: "},
      {"only a file", [](FileBackupRequest& r) { r.Paths = {"C:\\notadir"}; }, "C:\\notadir is a file, not a folder"},
      {"share root", [](FileBackupRequest& r) { r.Paths = {"\\\\nas\\store"}; }, "could not snapshot"},
      {"two destinations", [](FileBackupRequest& r) { r.Destinations = {"Offsite", "Other"}; },
       "a file job can put its pack on one destination"},
      {"unknown destination", [](FileBackupRequest& r) { r.Destinations = {"Nowhere"}; },
       "this host has no destination called \"Nowhere\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool hooked = false;
    FileBackupRequest req = request({"C:\\data"});
    req.OnBackupComplete = [&](const FileBackupDone&) { hooked = true; };
    // Applied last, so a case can overwrite whatever the valid request has set.
    c.edit(req);
    FileBackupOutcome out = run(req);
    EXPECT_TRUE(out.results.empty());
    EXPECT_NE(out.err.Message().find(c.want), std::string::npos) << out.err.Message();
    // run() made a new observer for this case, so calls from an earlier case cannot show up here.
    EXPECT_TRUE(obs_->Lines().empty());
    EXPECT_FALSE(hooked);
    EXPECT_EQ(devices(), 0);
    // Both forms are accepted: empty when the ledger file was never written, "[]" when an entry
    // was added and then removed.
    const std::string l = ledger();
    EXPECT_TRUE(l.empty() || l == "[]") << l;
  }
  // A share root takes no copy at all.
  EXPECT_EQ(creates(), 2);
}

// A file or a link as a root backs up nothing: each fails as its own root,
// naming where the link leads (also when nothing is there any more), while
// the other roots are built; the run fails and publishes nothing.
TEST_F(FileRunTest, FileAndLinkRootsFailOnTheirOwn) {
  // Has to come before the run, which takes its own copy of the configuration. The fake also
  // answers at the end whether anything was pushed.
  startPBS();
  fs::create_directory_symlink(host_.C().HostPath("data/sub"), host_.C().HostPath("sublink"));
  // data/gone is never created, so this link leads nowhere from the start.
  fs::create_directory_symlink(host_.C().HostPath("data/gone"), host_.C().HostPath("gonelink"));
  bool hooked = false;
  FileBackupRequest req = request({"C:\\data\\a.txt", "C:\\sublink", "C:\\gonelink", "D:\\docs"});
  req.Destinations = {"", "Offsite"};
  // The hook is called for a failed run as well, with the error and a result for each of the four
  // roots.
  req.OnBackupComplete = [&](const FileBackupDone& done) {
    hooked = true;
    EXPECT_TRUE(done.Err);
    EXPECT_EQ(done.Results.size(), 4u);
  };
  FileBackupOutcome out = run(req);
  EXPECT_TRUE(hooked);
  // Three roots fail, and the run reports the one given first in Paths.
  EXPECT_EQ(out.err.Message(), "C:\\data\\a.txt is a file, not a folder");
  // Keyed by path, so the comparison does not depend on the order of the results and still fails
  // if a root is missing or an extra one appears.
  std::map<std::string, std::string> errors;
  for (const FileBackupResult& r : out.results) errors[r.Path] = r.Error;
  EXPECT_EQ(errors, (std::map<std::string, std::string>{
                        {"C:/data/a.txt", "C:\\data\\a.txt is a file, not a folder"},
                        {"C:/sublink", "C:\\sublink is a link to C:\\data\\sub, not a folder: give C:\\data\\sub instead"},
                        {"C:/gonelink", "C:\\gonelink is a link to C:\\data\\gone, which does not exist: give an "
                                        "existing folder instead"},
                        {"D:/docs", ""}}))
      << logText();
  for (const FileBackupResult& r : out.results) {
    if (r.Path == "D:/docs") {
      EXPECT_EQ(r.Files, 1);
    }
  }
  // The healthy root can be restored from the pack even though the run as a whole failed.
  expectRestores("docs", host_.D().HostPath("docs"), "D:\\docs");
  EXPECT_TRUE(snapshots("docs").empty());
  // Accepts a catalogue folder that is absent or empty. The existence test must come first, since
  // is_empty throws on a path that does not exist.
  EXPECT_FALSE(fs::exists(jobDir("docs") + "/catalog") && !fs::is_empty(jobDir("docs") + "/catalog"));
  EXPECT_EQ(devices(), 0);
}

// A destination inside a root: its job folders are left out of the root,
// so no run backs up the pack of the runs before it, on any road.
TEST_F(FileRunTest, ADestinationInsideARootIsLeftOut) {
  ASSERT_FALSE(host_.C().Mkdir("data\\selfpacks"));
  host_.Config().Targets["Self"] = config::Target{.Type = "", .Root = "C:\\data\\selfpacks", .Keep = 0,
                                                  .Username = "", .Secret = ""};
  FileBackupRequest req = request({"C:\\data"});
  req.Destinations = {"Self"};
  FileBackupOutcome out = run(req);
  ASSERT_FALSE(out.err) << out.err.Message() << "\n" << logText();
  EXPECT_NE(logText().find("so they are left out"), std::string::npos) << logText();
  const std::string pack = host_.C().HostPath("data/selfpacks/dirjobs/docs/tree.pack");
  // The baseline for the size check after the two later runs.
  const auto full = fs::file_size(pack);

  // A reconcile and a journal run each append the changed file alone.
  struct Step {
    std::string mode, want_mode, file, content;
  } steps[] = {{"reconcile", "reconcile", "data\\a.txt", "ALPHA"},
               {"incremental", "incremental", "data\\new.txt", "fresh"}};
  for (const Step& st : steps) {
    SCOPED_TRACE(st.mode);
    // Marks the second step, which creates a file instead of overwriting one; it decides the edit,
    // the stray file and the expected count.
    const bool fresh = st.file == "data\\new.txt";
    ASSERT_FALSE(fresh ? host_.C().Create(st.file, st.content) : host_.C().Write(st.file, 0, st.content));
    // The journal sees a file written into the job folders too.
    if (fresh) {
      // If this file were picked up, the count below would go past 3.
      ASSERT_FALSE(host_.C().Create("data\\selfpacks\\dirjobs\\stray.bin", std::string(3000, 's')));
    }
    req.Mode = st.mode;
    out = run(req);
    ASSERT_FALSE(out.err) << out.err.Message() << "\n" << logText();
    EXPECT_EQ(out.results[0].Mode, st.want_mode);
    EXPECT_LT(out.results[0].Appended, 1000);
    // Rewriting a.txt leaves two files; new.txt makes three. Neither the pack nor the stray file
    // is counted.
    EXPECT_EQ(out.results[0].Files, fresh ? 3 : 2);
  }
  // Follows from the loop: two runs that each append less than 1000 bytes grow the pack by less
  // than 2000.
  EXPECT_LT(fs::file_size(pack), full + 2000);

  const std::string tree = host_.DataDir() + "/tree";
  dirbackup::LocalTreeOutcome restored = dirbackup::RestoreTreeFromLocalOn(
      nullptr, "C:\\data\\selfpacks\\dirjobs\\docs", "", tree,
      {.Log = nullptr, .Progress = {}, .Root = "", .AllowMissingACL = true});
  ASSERT_FALSE(restored.err) << restored.err.Message();
  // The three are a.txt, sub\b.txt and new.txt. The loop below then looks for the job folder at
  // any depth, so even an empty one would be noticed.
  EXPECT_EQ(restored.stats.Files, 3);
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    EXPECT_NE(e.path().filename(), "dirjobs") << e.path();
  }

  // A whole volume holds the data directory's job folder (the working
  // catalogue) as well as the destination's.
  ASSERT_FALSE(host_.C().Mkdir("agent"));
  FileBackupRequest whole = request({"C:\\"});
  // A separate id gives this job its own pack and catalogue, so its first run does not build on
  // those of docs.
  whole.ID = "whole";
  whole.Destinations = {"Self"};
  // The order matters: the full run writes the pack that the reconcile appends to, and out still
  // holds the reconcile's result after the loop.
  for (const char* mode : {"full", "reconcile"}) {
    SCOPED_TRACE(mode);
    whole.Mode = mode;
    // run() is bypassed because it passes the host's own configuration path. Here the data
    // directory has to be C:\agent, on the volume being read, so the log that logText() reads is
    // set by hand.
    log_ = std::make_shared<CaptureHandler>(Level::kInfo);
    out = RunFileBackup(Context::Background(), host_.Config(), "C:\\agent\\config.json", whole, Logger(log_));
    ASSERT_FALSE(out.err) << out.err.Message() << "\n" << logText();
    EXPECT_NE(logText().find(R"(folders="C:\\agent\\dirjobs; C:\\data\\selfpacks\\dirjobs")"), std::string::npos)
        << logText();
  }
  // The shadow-copy ledger beside the configuration changes from run to
  // run; the packs and catalogues do not come along.
  EXPECT_LT(out.results[0].Appended, 1000);
}

TEST_F(FileRunTest, BrokenPlacesRefuseAndDeleteTheCopies) {
  // A file where the job folder on the destination belongs.
  ASSERT_FALSE(WriteFileAtomic(host_.ERoot() + "/packs/dirjobs", "x", 0644));
  FileBackupOutcome out = run(request({"C:\\data"}));
  EXPECT_TRUE(out.results.empty());
  EXPECT_NE(out.err.Message().find("on destination Offsite"), std::string::npos) << out.err.Message();
  // One copy was taken before the refusal, so the two checks that follow test a real cleanup and
  // not a run that never had a copy.
  EXPECT_EQ(creates(), 1);
  EXPECT_EQ(devices(), 0);
  EXPECT_EQ(ledger(), "[]");

  // A working catalogue that is not SQLite.
  fs::remove(host_.ERoot() + "/packs/dirjobs");
  fs::create_directories(host_.DataDir() + "/dirjobs/docs");
  // Sits at the path where the job docs keeps its working catalogue, so the next run finds it in
  // place of its own.
  ASSERT_FALSE(WriteFileAtomic(host_.DataDir() + "/dirjobs/docs/tree.db", std::string(4096, 'x'), 0644));
  out = run(request({"C:\\data"}));
  EXPECT_TRUE(out.results.empty());
  EXPECT_TRUE(out.err);
  EXPECT_EQ(devices(), 0);
  EXPECT_EQ(ledger(), "[]");
}

// Follows three files written around the moment of the copy. The first run sees 2 files;
// before.txt and between.txt bring the second to 4, and after.txt appears only in the third, as
// the fifth.
TEST_F(FileRunTest, JournalBoundsAtTheCopy) {
  FileBackupOutcome first = run(request({"C:\\data"}));
  ASSERT_FALSE(first.err) << first.err.Message();
  // A file written after the copy was taken belongs to the next run.
  ASSERT_FALSE(host_.C().Create("data\\before.txt", "b"));
  FileBackupRequest req = request({"C:\\data"});
  obs_.reset();
  auto hook = std::make_shared<PhaseHook>();
  bool wrote = false;
  hook->on_phase = [&](const std::string&, const std::string&) {
    // Phases are reported many times in a run, and the flag limits the write to one. An Error
    // converts to true on failure, so wrote becomes true only when the file was really created.
    if (!wrote) wrote = !host_.C().Create("data\\after.txt", "late");
  };
  // One written between the journal's mark and the copy belongs to this run.
  const vss::CreateFunc real = createShadow;
  createShadow = [&](const Context& ctx, std::string_view vol) -> Result<vss::Shadow> {
    // The write comes ahead of the real call, so the file is already on the volume when the copy
    // is taken.
    if (Error err = host_.C().Create("data\\between.txt", "m")) return Fail(err);
    return real(ctx, vol);
  };
  log_ = std::make_shared<CaptureHandler>(Level::kInfo);
  FileBackupOutcome second = RunFileBackup(WithObserver(Context::Background(), hook), host_.Config(),
                                           host_.ConfigPath(), req, Logger(log_));
  // Put back before the first ASSERT: a failed one returns at once, and later tests would then run
  // with this replacement, whose captured locals are gone.
  createShadow = real;
  ASSERT_FALSE(second.err) << second.err.Message();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(second.results[0].Mode, "incremental");
  EXPECT_EQ(second.results[0].Files, 4);
  FileBackupOutcome third = run(request({"C:\\data"}));
  ASSERT_FALSE(third.err) << third.err.Message();
  EXPECT_EQ(third.results[0].Files, 5);
}

TEST_F(FileRunTest, JournalStatuses) {
  // F: is FAT32: no journal, reconciled every run.
  fs::create_directories(host_.FRoot() + "/f");
  // The temporary stream closes at the end of this statement, so the byte is on disk before the
  // run starts.
  std::ofstream(host_.FRoot() + "/f/x.txt") << "x";
  FileBackupOutcome out = run(request({"F:\\f"}));
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.results[0].Journal, "unsupported");
  EXPECT_NE(logText().find("this volume is formatted FAT32"), std::string::npos);
  out = run(request({"F:\\f"}));
  ASSERT_FALSE(out.err) << out.err.Message();
  // An earlier run is not enough for an incremental one: with no journal to read, the second run
  // walks the folder again.
  EXPECT_EQ(out.results[0].Mode, "reconcile");

  // D: without a journal stays inactive when creation is off.
  ASSERT_FALSE(host_.D().Disable());
  // Config() gives access to the host's own settings, so the change holds for the later runs of
  // this test until it is set again.
  host_.Config().Files.AutoEnableJournal = false;
  out = run(request({"D:\\docs"}));
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.results[0].Journal, "inactive");
  EXPECT_NE(logText().find("files.auto_enable_journal is off"), std::string::npos);

  // With creation on, the journal is created, with less room than asked.
  host_.Config().Files.AutoEnableJournal = true;
  ASSERT_FALSE(host_.D().CapJournalSize(1 << 20));
  out = run(request({"D:\\docs"}));
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.results[0].Journal, "created");
  // The result carries the size the volume granted, here the cap of 1048576 bytes, and not the
  // size asked for.
  EXPECT_EQ(out.results[0].JournalMaxBytes, 1 << 20);
  EXPECT_NE(logText().find("journal_id=0x"), std::string::npos);
  EXPECT_NE(logText().find("the volume gave the change journal less space than asked for"), std::string::npos);
}

TEST_F(FileRunTest, ACopyWithAnotherJournalIsBoundedByTheMark) {
  const vss::CreateFunc real = createShadow;
  createShadow = [&](const Context& ctx, std::string_view vol) -> Result<vss::Shadow> {
    // The id changes after the live journal was marked and before the copy exists, so mark and
    // copy name different journals. The copy's position then says nothing about the marked
    // journal, and the run falls back to the mark.
    if (Error err = host_.C().SetJournalID(0x99)) return Fail(err);
    return real(ctx, vol);
  };
  FileBackupOutcome out = run(request({"C:\\data"}));
  createShadow = real;
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_NE(logText().find("the snapshot reports a different change journal"), std::string::npos);
  EXPECT_NE(logText().find("mode=\"pre-snapshot mark\""), std::string::npos) << logText();
}

TEST_F(FileRunTest, AFailedSecondCopyDeletesTheFirst) {
  const vss::CreateFunc real = createShadow;
  createShadow = [&](const Context& ctx, std::string_view vol) -> Result<vss::Shadow> {
    // C: comes first in the request and already has its copy when D: is refused, so there is one
    // to delete.
    if (vol == "D:") return Fail(Error::New("no room"));
    return real(ctx, vol);
  };
  FileBackupOutcome out = run(request({"C:\\data", "D:\\docs"}));
  createShadow = real;
  EXPECT_TRUE(out.results.empty());
  EXPECT_NE(out.err.Message().find("could not snapshot D:"), std::string::npos) << out.err.Message();
  EXPECT_EQ(devices(), 0);
  EXPECT_EQ(ledger(), "[]");
}

// Ledger entries outlive the process that wrote them, and the recorded process id decides which
// may go. The entries here are written by hand, with no copy behind them.
TEST_F(FileRunTest, LeftoverCopiesAreReclaimed) {
  std::shared_ptr<vss::Ledger> l = vss::OpenLedger(vss::LedgerPath(host_.DataDir()));
  // A dead process's copy goes; another live process's copy stays.
  ASSERT_FALSE(l->Add(vss::Held{.ID = "{dead}", .Volume = "C:", .Device = "x", .Created = Now(), .PID = 0x7ffffff0}));
  // The parent of the test process is certain to be another process and is still running while the
  // test waits on its result.
  ASSERT_FALSE(l->Add(vss::Held{.ID = "{live}", .Volume = "C:", .Device = "y", .Created = Now(), .PID = getppid()}));
  ReclaimHeldSnapshots(host_.ConfigPath(), Logger());
  const std::string after = ledger();
  EXPECT_EQ(after.find("{dead}"), std::string::npos) << after;
  EXPECT_NE(after.find("{live}"), std::string::npos) << after;
}

// Grouping goes by the exact spelling of the volume, while the list of volumes ignores case. Roots
// 1 and 4 share the group C: although others stand between them, c: forms a second group and D: a
// third; volumesOf folds the first two into one.
TEST_F(FileRunTest, GroupsAndVolumes) {
  std::vector<dirbackup::Root> roots = {{.Index = 1, .Path = "C:/a", .ReadPath = {}},
                                        {.Index = 2, .Path = "c:/b", .ReadPath = {}},
                                        {.Index = 3, .Path = "D:/x", .ReadPath = {}},
                                        {.Index = 4, .Path = "C:/c", .ReadPath = {}}};
  std::vector<volumeGroup> groups = groupByVolume(roots);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].volume, "C:");
  EXPECT_EQ(groups[0].roots.size(), 2u);
  EXPECT_EQ(groups[1].volume, "c:");
  EXPECT_EQ(volumesOf(roots), (std::vector<std::string>{"C:", "D:"}));
  // Methods of a state without copies or journals answer with nothing.
  fileRunVolumes none;
  EXPECT_EQ(none.journalFor("C:/a"), (std::pair<std::string, int64_t>{"", 0}));
  EXPECT_TRUE(none.marksForCommit().empty());
  EXPECT_FALSE(none.resumeJournal(roots[0]));
  none.release(Logger());
}

TEST_F(FileRunTest, TwoSpellingsOfOneVolumeTakeTwoCopies) {
  ASSERT_FALSE(host_.C().Mkdir("other"));
  ASSERT_FALSE(host_.C().Create("other\\o.txt", "o"));
  FileBackupOutcome out = run(request({"C:\\data", "c:\\other"}));
  ASSERT_FALSE(out.err) << out.err.Message();
  // Both paths are on the same volume, but C: and c: are separate groups, and each group takes its
  // own copy.
  EXPECT_EQ(creates(), 2);
  EXPECT_EQ(out.results[1].Files, 1);
}

TEST_F(FileRunTest, DefaultsAndBothDestinations) {
  startPBS();
  // An empty id and mode run as "files", incremental, in the data directory.
  FileBackupRequest req = request({"C:\\data"});
  req.ID = "";
  req.Mode = "";
  req.Destinations = {};
  FileBackupOutcome out = run(req);
  ASSERT_FALSE(out.err) << out.err.Message();
  // The mode asked for was incremental by default; with no earlier pack the run reports what it
  // really did.
  EXPECT_EQ(out.results[0].Mode, "full");
  EXPECT_TRUE(fs::exists(host_.DataDir() + "/dirjobs/files/tree.pack"));
  EXPECT_TRUE(fs::exists(host_.DataDir() + "/dirjobs/files/tree.db"));
  // No destination: no catalogue copy anywhere; the pack is pushed.
  EXPECT_FALSE(fs::exists(host_.DataDir() + "/dirjobs/files/catalog"));
  EXPECT_FALSE(fs::exists(jobDir("files")));
  // On a first push the whole pack goes up, so the uploaded bytes equal its size on disk.
  EXPECT_EQ(out.results[0].Uploaded,
            static_cast<int64_t>(fs::file_size(host_.DataDir() + "/dirjobs/files/tree.pack")));
  EXPECT_EQ(snapshots("files").size(), 1u);
  out = run(req);
  EXPECT_EQ(out.results[0].Mode, "incremental");

  // A blank entry and one destination in two spellings: the pack lives on
  // the destination, with a catalogue copy that passes an integrity check.
  req = request({"C:\\data"});
  // A new id starts a new pack and a new group at the server, so the single snapshot below can
  // only come from this run.
  req.ID = "both";
  req.Destinations = {"", "Offsite", "OFFSITE"};
  out = run(req);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_TRUE(fs::exists(jobDir("both") + "/tree.pack"));
  EXPECT_FALSE(fs::exists(host_.DataDir() + "/dirjobs/both/tree.pack"));
  EXPECT_EQ(snapshots("both").size(), 1u);
  std::string copy;
  for (const auto& e : fs::directory_iterator(jobDir("both") + "/catalog")) copy = e.path().string();
  // Stops here when the folder held no copy, as the integrity check would otherwise be given no
  // file.
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(dirbackup::Cli(copy, "PRAGMA integrity_check"), "ok\n");

  // PBS settings that make no client refuse a run that pushes.
  host_.Config().PBS.Server = "";
  // The pack and catalogue of the previous run are still in place, so the changed server setting
  // is the only new reason to refuse.
  out = run(req);
  EXPECT_TRUE(out.results.empty());
  EXPECT_NE(out.err.Message().find("cannot reach PBS"), std::string::npos) << out.err.Message();
}

TEST_F(FileRunTest, ModesAndAddedRoots) {
  // Gives the cases a pack and a cursor to build on; without them even the incremental case would
  // come out as full.
  ASSERT_FALSE(run(request({"C:\\data"})).err);
  struct Case {
    std::string mode;
    // The table fixes how modes are spelled: full is accepted in capitals too, while reconcile
    // counts only in lower case, so "Reconcile" runs as incremental.
    std::string want;
  } cases[] = {{"Reconcile", "incremental"}, {"reconcile", "reconcile"}, {"FULL", "full"}, {"full", "full"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FileBackupRequest req = request({"C:\\data"});
    req.Mode = c.mode;
    FileBackupOutcome out = run(req);
    ASSERT_FALSE(out.err) << out.err.Message();
    EXPECT_EQ(out.results[0].Mode, c.want);
    EXPECT_EQ(out.results[0].Files, 2);
  }
  // An added root on the same volume is reconciled while the other comes
  // from the journal.
  ASSERT_FALSE(host_.C().Mkdir("more"));
  ASSERT_FALSE(host_.C().Create("more\\m.txt", "m"));
  // The mode is chosen for each root: the journal position of C: covers data, but more has no
  // earlier state in the catalogue to apply changes to.
  FileBackupOutcome out = run(request({"C:\\data", "C:\\more"}));
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.results[0].Mode, "incremental");
  EXPECT_EQ(out.results[1].Mode, "reconcile");
  EXPECT_EQ(out.results[1].Files, 1);
}

TEST_F(FileRunTest, LostAndEmptiedCatalogues) {
  ASSERT_FALSE(run(request({"C:\\data"})).err);
  const std::string working = host_.DataDir() + "/dirjobs/docs/tree.db";
  // A missing pack: the catalogue goes and the build is full.
  fs::remove(jobDir("docs") + "/tree.pack");
  FileBackupOutcome out = run(request({"C:\\data"}));
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.results[0].Mode, "full");
  EXPECT_EQ(out.results[0].Files, 2);
  EXPECT_NE(logText().find("there is no pack to be incremental against"), std::string::npos);

  // A catalogue emptied by a committed run keeps the pack and reconciles.
  const uintmax_t pack_size = fs::file_size(jobDir("docs") + "/tree.pack");
  // The count in the same command proves that the delete took effect before the run relies on it.
  ASSERT_EQ(dirbackup::Cli(working, "DELETE FROM files; SELECT count(*) FROM files"), "0\n");
  out = run(request({"C:\\data"}));
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.results[0].Mode, "reconcile");
  EXPECT_EQ(out.results[0].Files, 2);
  EXPECT_NE(logText().find("the run that emptied it finished and committed that"), std::string::npos);
  // The pack may grow but not shrink: the reconcile appends to it, where a full build would start
  // over.
  EXPECT_GE(fs::file_size(jobDir("docs") + "/tree.pack"), pack_size);
}

TEST_F(FileRunTest, FailedBuildsAndRoots) {
  const dirbackup::FreeSpaceFunc saved = dirbackup::freeSpace;
  // Reports no free space, which fails the build as a whole before it can favour one root over
  // another.
  dirbackup::freeSpace = [](const std::string&) -> Result<dirbackup::FreeBytes> {
    return dirbackup::FreeBytes{0, "E:"};
  };
  std::vector<FileBackupResult> hooked;
  FileBackupRequest req = request({"C:\\data", "D:\\docs"});
  req.OnBackupComplete = [&](const FileBackupDone& d) { hooked = d.Results; };
  FileBackupOutcome out = run(req);
  // Restored before the checks, so a failed ASSERT cannot leave later tests without disk space.
  dirbackup::freeSpace = saved;
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_FALSE(out.results[0].Error.empty());
  // A failure of the whole build belongs to no single root, so both results carry the same text,
  // and the run's error repeats it.
  EXPECT_EQ(out.results[0].Error, out.results[1].Error);
  EXPECT_EQ(out.err.Message(), out.results[0].Error);
  EXPECT_EQ(hooked.size(), 2u);
  // Passes when the folder is absent or holds nothing but names ending in .partial.db; a finished
  // catalogue copy must not appear after a failed build.
  EXPECT_FALSE(fs::exists(jobDir("docs") + "/catalog") &&
               std::any_of(fs::directory_iterator(jobDir("docs") + "/catalog"), fs::directory_iterator(),
                           [](const auto& e) { return !e.path().string().ends_with(".partial.db"); }));
  EXPECT_EQ(devices(), 0);
  {
    // The inner block limits the catalogue's life, so it is closed and gone before the next run
    // opens the same file.
    Result<dirbackup::Catalog> cat = dirbackup::OpenCatalog(host_.DataDir() + "/dirjobs/docs/tree.db");
    ASSERT_TRUE(cat);
    Result<dirbackup::JournalCursorValue> cur = cat->JournalCursor("C:");
    ASSERT_TRUE(cur);
    // No cursor may be stored after a failed build, or the next run would start past changes that
    // never reached the pack.
    EXPECT_FALSE(cur->found);
    (void)cat->Close();
  }

  // One failed reconcile fails only its root, and records no cursor.
  ASSERT_FALSE(run(request({"C:\\data", "D:\\docs"})).err);
  req = request({"C:\\data", "D:\\docs"});
  req.Mode = "reconcile";
  const vss::CreateFunc real = createShadow;
  createShadow = [&](const Context& ctx, std::string_view vol) -> Result<vss::Shadow> {
    Result<vss::Shadow> sh = real(ctx, vol);
    // The copy of D: lacks the folder, so its walk fails.
    if (sh && vol == "D:") fs::remove_all(host_.HostPath(sh->Device + "\\docs"));
    return sh;
  };
  out = run(req);
  createShadow = real;
  ASSERT_EQ(out.results.size(), 2u) << out.err.Message();
  EXPECT_TRUE(out.results[0].Error.empty()) << out.results[0].Error;
  EXPECT_FALSE(out.results[1].Error.empty());
  // The text must be missing for C: as well, although its own walk succeeded: one failed root
  // holds back the cursor of the whole run.
  EXPECT_EQ(logText().find("recorded the pre-read change journal position"), std::string::npos);
}

TEST_F(FileRunTest, CursorIsTheCopysNextUSNAndCopiesArePruned) {
  host_.Config().Targets["Offsite"].Keep = 2;
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(run(request({"C:\\data"})).err);
    // Catalogue copies are named to the second.
    if (i < 2) ::sleep(1);
  }
  int copies = 0;
  for (const auto& e : fs::directory_iterator(jobDir("docs") + "/catalog")) copies += e.path().extension() == ".db";
  EXPECT_EQ(copies, 2);
  // No real position is negative, so if the log record is missing the comparison with the cursor
  // fails instead of passing by chance.
  int64_t bounded = -1;
  // The log is that of the third run, the one whose cursor is now in the catalogue.
  for (const Record& r : log_->Records()) {
    if (r.message != "journal bounded to the snapshot") continue;
    for (const Attr& a : r.attrs) {
      if (a.key == "next_usn") bounded = std::stoll(a.value.Text());
    }
  }
  Result<dirbackup::Catalog> cat = dirbackup::OpenCatalog(host_.DataDir() + "/dirjobs/docs/tree.db");
  ASSERT_TRUE(cat);
  Result<dirbackup::JournalCursorValue> cur = cat->JournalCursor("C:");
  ASSERT_TRUE(cur && cur->found);
  EXPECT_EQ(cur->next, bounded);
  EXPECT_EQ(cur->journalID, 0xC0u);
  (void)cat->Close();
}

TEST_F(FileRunTest, ACancelledRunKeepsItsResultsAndDeletesItsCopies) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto hook = std::make_shared<PhaseHook>();
  hook->on_phase = [cancel = cancel](const std::string&, const std::string& phase) {
    // An exact match, so it fires on the opening phase and not on progress such as "scan 2/2". The
    // results already exist by then, which is why the run returns one with an error instead of
    // refusing.
    if (phase == "scan") cancel({});
  };
  FileBackupOutcome out = RunFileBackup(WithObserver(ctx, hook), host_.Config(), host_.ConfigPath(),
                                        request({"C:\\data"}), Logger());
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_FALSE(out.results[0].Error.empty());
  EXPECT_TRUE(out.err);
  EXPECT_EQ(devices(), 0);
  EXPECT_EQ(ledger(), "[]");
}

// Every file operation of a run on a share destination runs under the
// share's account.
TEST_F(FileRunTest, ShareDestinationRunsUnderTheAccount) {
  winsharefake::Fake fake;
  fs::create_directories(host_.ShareRoot() + "/packs");
  // The target stores the protected form of the password, so it must be made before the
  // configuration entry.
  Result<std::string> secret = local::ProtectSecret("pw-bob");
  ASSERT_TRUE(secret) << secret.error().Message();
  host_.Config().Targets["nas"] = config::Target{.Type = "smb", .Root = "\\\\nas\\store\\packs", .Keep = 0,
                                                 .Username = "bob", .Secret = *secret};
  FileBackupRequest req = request({"C:\\data"});
  req.Destinations = {"nas"};
  FileBackupOutcome out = run(req);
  // Both calls stand before the first ASSERT, so a failed run cannot skip them and leave its share
  // session to later tests.
  local::ReleaseShareSessions("\\\\nas\\store");
  local::ForgetShare("\\\\nas\\store", "");
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_TRUE(fs::exists(host_.ShareRoot() + "/packs/dirjobs/docs/tree.pack"));
  EXPECT_FALSE(fs::is_empty(host_.ShareRoot() + "/packs/dirjobs/docs/catalog"));
  const std::vector<winsharefake::Call> in = fake.Calls("Impersonate");
  EXPECT_GE(in.size(), 4u);
  for (const winsharefake::Call& c : in) EXPECT_EQ(c.identity, "bob");
  // Every switch to the account is matched by a switch back; a difference would mean that a thread
  // kept the share's identity.
  EXPECT_EQ(in.size(), fake.Calls("RevertToSelf").size());
}

TEST_F(FileRunTest, ResumeJournalOutcomes) {
  const dirbackup::Root c{.Index = 1, .Path = "C:/data", .ReadPath = {}};
  fileRunVolumes v;
  EXPECT_FALSE(v.resumeJournal(c));  // no bound
  // The key is in lower case while the root says C:, so the lookup has to fold the volume's case.
  v.bounds["c:"] = journalBound{.ID = 0xC0, .Next = 0, .To = 0};
  EXPECT_FALSE(v.resumeJournal(c));  // no upper USN
  v.bounds["c:"] = journalBound{.ID = 0x77, .Next = 40, .To = 0};
  EXPECT_FALSE(v.resumeJournal(c));  // the live journal is another one
  v.bounds["c:"] = journalBound{.ID = 0xC0, .Next = 40, .To = 0};
  std::optional<dirbackup::PrefixJournal> pj = v.resumeJournal(c);
  ASSERT_TRUE(pj);
  EXPECT_EQ(pj->ID, 0xC0u);
  EXPECT_EQ(pj->LowestUSN, 0);
  // With To at 0 the limit comes from Next, here 40.
  EXPECT_EQ(pj->SnapshotUSN, 40);
  // Once To is set it gives the limit: 30, although Next is still 40.
  v.bounds["c:"].To = 30;
  EXPECT_EQ(v.resumeJournal(c)->SnapshotUSN, 30);
}

}  // namespace
}  // namespace vellbrim::agent
