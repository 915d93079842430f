/*
 * Runs the apply functions on a configuration file that each fixture test sets up anew, with a
 * fake PowerShell answering the VM inventory and fake Windows calls for volumes and share logins.
 * Refused edits are checked by comparing the file's text before and after, accepted ones by
 * loading the file again, and log warnings through a capturing handler. The session and overlap
 * tests hook the fake Windows calls: one reads the file at the moment a token is closed, the other
 * holds an edit open while a second one arrives.
 */
#include "cmd/vellbrim/service_apply.h"

#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/vellbrim/service_fixture_test.h"
#include "config/schedule.h"
#include "testing/powershell_fake/fixture.h"

namespace vellbrim::cli {
namespace {

using Strings = std::vector<std::string>;
using Passwords = std::map<std::string, std::string>;

// Leaves Keep unset, so a destination sent through this helper is stored with the default keep of
// 7.
live::Destination Dest(std::string name, std::string type, std::string root,
                       std::string username = "") {
  live::Destination d;
  d.Name = std::move(name);
  d.Type = std::move(type);
  d.Root = std::move(root);
  d.Username = std::move(username);
  return d;
}

// Gives each test a stored configuration with two local destinations, one share with a protected
// password and no jobs, beside a small folder tree and one VM. Load and Jobs read the file back,
// Current turns the stored destinations into a list to send again, and Schedule sends jobs as the
// manager would.
class ApplyTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Folders under e/ stand for drive E:, so "E:\Data" exists for the jobs here while "E:\Gone"
    // and "E:\Missing" do not.
    Mkdir("e/Data/Tmp");
    Mkdir("e/Other");
    Put("e/file.txt", "x");
    config::Config cfg;
    // Flat times and weekdays are set so that a test can show a schedule edit leaving them alone.
    cfg.Schedule.Times = Strings{"02:00"};
    cfg.Schedule.Weekdays = {"mon"};
    cfg.Targets["store1"] = {.Type = "local", .Root = "E:\\s1", .Keep = 0, .Username = "", .Secret = ""};
    cfg.Targets["store2"] = {.Type = "local", .Root = "E:\\s2", .Keep = 0, .Username = "", .Secret = ""};
    // A keep of 4 differs from the default of 7, so a keep that was replaced shows.
    cfg.Targets["nas"] = {.Type = "smb", .Root = kShareRoot, .Keep = 4, .Username = "svc",
                          .Secret = Protect("old-pw")};
    SaveConfig(cfg);
    // The host has one VM, "Db"; HostVMs turns it into "db", the form in which known VMs are
    // compared.
    ps_.SetRules(nlohmann::json::array(
        {{{"op", "ListVMs"},
          {"json", nlohmann::json::array({{{"Name", "Db"},
                                           {"Id", "6b1c6a4e-2f0d-4c57-9a43-0e5d8f1a2b3c"},
                                           {"State", "Running"},
                                           {"Generation", 2},
                                           {"Version", "9.0"}}})}}}));
  }

  // A load that fails marks the test as failed but returns an empty configuration, so the caller
  // runs on.
  config::Config Load() const {
    Result<config::Config> c = config::LoadConfig(cfg_path_);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : config::Config{};
  }
  // Reads the raw JSON, so a comparison sees the jobs exactly as the file spells them.
  nlohmann::json Jobs() const { return nlohmann::json::parse(ConfigText())["schedule"]["jobs"]; }

  // The destinations as stored, in the record form the manager sends.
  std::vector<live::Destination> Current() const {
    std::vector<live::Destination> out;
    // Binding to a member of the temporary keeps the whole loaded configuration alive for the
    // loop. The stored keep is not carried over.
    for (const auto& [name, t] : Load().Targets) out.push_back(Dest(name, t.Type, t.Root, t.Username));
    return out;
  }

  Result<config::Config> Schedule(const std::vector<live::ScheduleJob>& jobs,
                                  const Logger& log = Logger()) {
    return applySchedule(Context::Background(), cfg_path_, jobs, "manager", log);
  }

  powershellfake::Fixture ps_;
};

live::ScheduleJob FileJob(std::string name, Strings paths, Strings dests = {}) {
  live::ScheduleJob j;
  j.Name = std::move(name);
  j.Times = Strings{"01:30"};
  j.Paths = std::move(paths);
  j.Destinations = std::move(dests);
  return j;
}

// An empty list gives a job with no sources, which applySchedule accepts; tests use that where the
// sources do not matter.
live::ScheduleJob VMJob(std::string name, Strings vms) {
  live::ScheduleJob j;
  j.Name = std::move(name);
  j.Times = Strings{"01:30"};
  j.VMs = std::move(vms);
  return j;
}

TEST(DestinationName, Rule) {
  // 40 characters is the longest name that fits, and a leading digit is allowed.
  for (const std::string& ok : Strings{"a", "Backups", "store 1_b-c", "0x", std::string(40, 'a')}) {
    EXPECT_TRUE(destinationName(ok)) << ok;
  }
  // The last entry gives its length because the text would otherwise end at the NUL. The split
  // literal keeps the "c" of "ckups" from being read as a further digit of the hex escape. " a"
  // fails because trimming is left to the caller.
  for (std::string bad : {std::string(), std::string(41, 'a'), std::string("-x"), std::string("_x"),
                          std::string("a.b"), std::string("a\nb"), std::string("B\xc3\xa4" "ckups"),
                          std::string(" a"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(destinationName(bad)) << bad;
  }
}

TEST(ShareRootOf, Shapes) {
  // The long form loses its prefix but keeps the folder below the share.
  EXPECT_EQ(shareRootOf("\\\\?\\UNC\\srv\\share\\x").value(), "\\\\srv\\share\\x");
  EXPECT_EQ(shareRootOf("\\\\srv\\share").value(), "\\\\srv\\share");
  // With or without the last backslash the share name comes out empty, and the refusal quotes the
  // path as given.
  EXPECT_EQ(shareRootOf("\\\\server1").error().Message(), R"("\\\\server1" is missing a server or a share name)");
  EXPECT_EQ(shareRootOf("\\\\server1\\").error().Message(), R"("\\\\server1\\" is missing a server or a share name)");
  EXPECT_EQ(shareRootOf("server1\\share").error().Message(),
            R"("server1\\share" is not a share path; it should look like \\server\share\folder)");
}

TEST_F(ApplyTest, DestinationRefusalsSaveNothing) {
  const std::string before = ConfigText();
  struct Case {
    std::vector<live::Destination> list;
    Passwords passwords;
    std::string err;
  };
  // "E:\" is cut to "E:" and is then too short, "//server/share" has no colon in second place, and
  // the NUL path needs its length of 6 to arrive whole. The fixture's X: volume is described as
  // exFAT. In the last case the username changes with no password sent, so the stored one may not
  // be carried over.
  for (const Case& c : std::vector<Case>{
           {{Dest(std::string(41, 'a'), "", "E:\\x")}, {},
            "destination name \"" + std::string(41, 'a') +
                "\" is not usable: letters, digits, spaces, dash and underscore, up to 40 characters"},
           {{Dest("evil\nlevel=ERROR msg=forged", "", "E:\\x")}, {},
            R"(destination name "evil\nlevel=ERROR msg=forged" is not usable: letters, digits, spaces, dash and underscore, up to 40 characters)"},
           {{Dest("Store", "", "E:\\a"), Dest(" Store", "", "E:\\b")}, {},
            R"(two destinations are both called "Store")"},
           {{Dest("x", "ftp", "E:\\x")}, {}, R"(x: "ftp" is not a destination type this agent knows)"},
           {{Dest("x", "", "E:\\")}, {}, R"(x: "E:\\" is not an absolute drive path)"},
           {{Dest("x", "", "Backups\\x")}, {}, R"(x: "Backups\\x" is not an absolute drive path)"},
           {{Dest("x", "local", "//server/share")}, {}, R"(x: "//server/share" is not an absolute drive path)"},
           {{Dest("x", "", std::string("E:\\a\0b", 6))}, {}, R"(x: "E:\\a\x00b" is not an absolute drive path)"},
           {{Dest("x", "", "X:\\Backups")}, {}, R"(x: X:\Backups is exFAT; the store needs NTFS or ReFS)"},
           {{Dest("x", "smb", "\\\\server1")}, {}, R"(x: "\\\\server1" is missing a server or a share name)"},
           {{Dest("x", "smb", "server1\\share")}, {},
            R"(x: "server1\\share" is not a share path; it should look like \\server\share\folder)"},
           {{Dest("x", "smb", "\\\\srv\\share")}, {{"x", "pw"}}, "x: a share password needs a username"},
           {{Dest("nas", "smb", kShareRoot, "other")}, {},
            R"(nas: the login changed from "svc" to "other" but no password was sent; send the new account's password)"},
       }) {
    Result<config::Config> r = applyDestinations(cfg_path_, c.list, &c.passwords);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Message(), c.err);
    // Compared after each case, so a stray write shows up at the case that made it.
    EXPECT_EQ(ConfigText(), before);
  }
  // A volume that is not there: the description's error.
  Result<config::Config> r = applyDestinations(cfg_path_, {Dest("x", "", "Q:\\b")}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("x: local: target absent")) << r.error().Message();
  EXPECT_EQ(ConfigText(), before);
}

TEST_F(ApplyTest, DestinationsSavedAsTheyAreMeant) {
  // Starts from the three stored destinations, since those missing from the list would be removed.
  std::vector<live::Destination> list = Current();
  // The name loses its blanks, the slashes are turned and the last one is cut, giving "Backups" at
  // "E:\Backups".
  list.push_back(Dest(" Backups ", "", "E:/Backups/"));
  list.push_back(Dest("Store", "LOCAL", "E:\\st"));
  list.push_back(Dest("store", "local", "E:\\st2"));
  Result<config::Config> r = applyDestinations(cfg_path_, list, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  config::Config cfg = Load();
  ASSERT_TRUE(cfg.Targets.contains("Backups"));
  EXPECT_EQ(cfg.Targets["Backups"].Type, "local");
  EXPECT_EQ(cfg.Targets["Backups"].Root, "E:\\Backups");
  EXPECT_EQ(cfg.Targets["Backups"].Keep, 7);
  // Names that differ in case alone are both kept, unlike job names, which clash.
  EXPECT_TRUE(cfg.Targets.contains("Store"));
  EXPECT_TRUE(cfg.Targets.contains("store"));
  EXPECT_EQ(cfg.Targets["nas"].Keep, 7);  // the sent record's keep
}

TEST_F(ApplyTest, SharePasswords) {
  const std::string old_secret = Load().Targets["nas"].Secret;
  // The blanks around "svc" are trimmed before the login is compared, so this counts as the stored
  // account.
  const std::vector<live::Destination> list = {Dest("nas", "smb", kShareRoot, " svc ")};

  // Unchanged root and account without a password: the stored form stays.
  ASSERT_TRUE(applyDestinations(cfg_path_, list, nullptr));
  EXPECT_EQ(Load().Targets["nas"].Secret, old_secret);

  // A sent password is stored protected, and only so.
  const std::string big(size_t{1} << 20, 'p');
  for (const std::string& pw : {std::string("n3w-Secr3t!"), big}) {
    Passwords passwords{{"nas", pw}};
    ASSERT_TRUE(applyDestinations(cfg_path_, list, &passwords));
    const std::string secret = Load().Targets["nas"].Secret;
    EXPECT_NE(secret, old_secret);
    EXPECT_EQ(local::UnprotectSecret(secret).value(), pw);
    EXPECT_EQ(ConfigText().find(pw), std::string::npos);
  }

  // A blank one clears it.
  Passwords blank{{"nas", " "}};
  ASSERT_TRUE(applyDestinations(cfg_path_, list, &blank));
  EXPECT_EQ(Load().Targets["nas"].Secret, "");
  EXPECT_FALSE(Load().Targets["nas"].Username.empty());
}

TEST_F(ApplyTest, StaleShareSessionsReleasedAfterTheSave) {
  // The session stays held after the work in it is done, which the count of 1 confirms. An ASSERT
  // in this lambda ends the lambda, not the test.
  auto open_session = [&] {
    ASSERT_FALSE(local::RunInShareSession(kShareRoot, {"svc", "old-pw"}, [] { return Error(); }));
    ASSERT_EQ(local::heldShareSessions(), 1u);
  };
  // Each closed token must come after the file already holds the change.
  std::vector<std::string> roots_at_close;
  // A release before the save would record the old root here; "-" stands for a destination that is
  // gone from the file.
  fake_.OnCall([&](const winsharefake::Call& c) {
    if (c.name != "CloseToken") return;
    Result<config::Config> cfg = config::LoadConfig(cfg_path_);
    roots_at_close.push_back(cfg && cfg->Targets.contains("nas") ? cfg->Targets["nas"].Root : "-");
  });

  open_session();
  Passwords pw{{"nas", "pw"}};
  // The root moves, so the session of the old share has to go. The single entry below shows that
  // one token was closed and that the new root was already saved by then.
  ASSERT_TRUE(applyDestinations(cfg_path_, {Dest("nas", "smb", "\\\\nas\\other", "svc")}, &pw));
  EXPECT_EQ(local::heldShareSessions(), 0u);
  EXPECT_EQ(roots_at_close, Strings{"\\\\nas\\other"});

  // Puts the first share back for the removal case; the record is cleared afterwards so that it
  // holds the next edit's closes alone.
  ASSERT_TRUE(applyDestinations(cfg_path_, {Dest("nas", "smb", kShareRoot, "svc")}, &pw));
  roots_at_close.clear();
  open_session();
  // An empty list removes the destinations, so "nas" is no longer in the file when its token is
  // closed.
  ASSERT_TRUE(applyDestinations(cfg_path_, {}, nullptr));
  EXPECT_EQ(local::heldShareSessions(), 0u);
  EXPECT_EQ(roots_at_close, Strings{"-"});
}

TEST_F(ApplyTest, UnchangedJobsKeptAsStoredWithWarnings) {
  config::Config cfg = Load();
  // Stored in a form that a fresh save would alter: "E:/Data/" would lose its last slash and
  // Destination would be cleared. "E:\Gone" does not exist, and neither does the excluded folder
  // below it.
  config::Job files{.Name = "Files",
                    .Times = Strings{"7:30"},
                    .Weekdays = {},
                    .VMs = {},
                    .Destination = "store1",
                    .Destinations = {},
                    .Paths = {"E:/Data/", "E:\\Gone"},
                    .ExcludePaths = {"E:\\Data\\Tmp", "E:\\Gone\\x"},
                    .Mode = "",
                    .PackFormat = 0,
                    .SealGiB = 0};
  config::Job vms{.Name = "VMs",
                  .Times = Strings{"01:00"},
                  .Weekdays = {"MON"},
                  .VMs = {"Db", "Old"},
                  .Destination = "",
                  .Destinations = {},
                  .Paths = {},
                  .ExcludePaths = {},
                  .Mode = "",
                  .PackFormat = 0,
                  .SealGiB = 0};
  cfg.Schedule.Jobs = {files, vms};
  SaveConfig(cfg);
  const nlohmann::json before = Jobs();

  auto capture = std::make_shared<CaptureHandler>(Level::kWarn);
  std::vector<live::ScheduleJob> resent = {liveJob(files), liveJob(vms)};
  // Blanks and letter case in the name do not make it another job: it still pairs with "Files".
  resent[0].Name = " files ";
  Result<config::Config> r = Schedule(resent, Logger(capture));
  ASSERT_TRUE(r) << r.error().Message();
  // The whole list is compared, so the stored name must survive, not the one just sent.
  EXPECT_EQ(Jobs(), before);
  EXPECT_EQ(Load().Schedule.Source, "manager");
  EXPECT_EQ(Load().Schedule.Times, Strings{"02:00"});
  EXPECT_EQ(Load().Schedule.Weekdays, Strings{"mon"});
  const std::string text = capture->Text();
  EXPECT_NE(text.find(R"(job \"Files\" is unchanged but its folder E:\\Gone cannot be read)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(its folder E:\\Gone\\x cannot be read)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(there is no VM called \"Old\" on this host)"), std::string::npos) << text;
  // Two folders and one VM are missing, and each of them warns once.
  EXPECT_EQ(capture->Records().size(), 3u);

  // One more time makes it a changed job: checked against the host again.
  const std::string saved = ConfigText();
  // The times now differ from the stored ones, so the folders are checked as for a new job:
  // "E:/Data/" passes and "E:\Gone" stops the edit. The error carries the sent name, trimmed.
  resent[0].Times = Strings{"7:30", "19:00"};
  r = Schedule(resent);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(R"(files: cannot read "E:\\Gone" on this host: )"))
      << r.error().Message();
  EXPECT_EQ(ConfigText(), saved);
}

TEST_F(ApplyTest, ScheduleRefusalsSaveNothing) {
  const std::string before = ConfigText();
  // The list is present but empty, which is refused in the same way as absent times.
  live::ScheduleJob no_times = VMJob("A", {});
  no_times.Times = Strings{};
  live::ScheduleJob vm_seal = VMJob("A", {"Db"});
  vm_seal.SealGiB = 8;
  live::ScheduleJob bad_time = VMJob("A", {});
  bad_time.Times = Strings{"25:00"};
  // A length of 8 keeps the text after the NUL, which a plain literal would lose.
  live::ScheduleJob nul_path = FileJob("A", {std::string("E:\\Da\0ta", 8)});
  struct Case {
    std::vector<live::ScheduleJob> jobs;
    std::string err;
  };
  // Errors are matched by their start, since what follows "on this host: " is the underlying
  // error's text. The destination cases use "E:\Data", which exists, so they get past the folder
  // check. For the two "Nightly" jobs the second name is the one reported, trimmed.
  for (const Case& c : std::vector<Case>{
           {{VMJob("a.b", {})}, R"(job name "a.b" is not usable: letters, digits, spaces, dash and underscore, up to 40 characters)"},
           {{VMJob("Nightly", {}), VMJob(" nightly", {})}, R"(two jobs are both called "nightly")"},
           {{no_times}, "A: give the job at least one time"},
           {{bad_time}, R"(A: "25:00" is not a time of the form HH:MM)"},
           {{vm_seal}, "A: a seal size belongs to a file job, and this one backs up no directories"},
           {{VMJob("A", {"Ghost"})}, R"(A: there is no VM called "Ghost" on this host)"},
           {{FileJob("A", {"E:\\Data"}, {"store1", "store2"})},
            R"(A: a file job can put its pack on one destination, and this one names "store1" and "store2")"},
           {{FileJob("A", {"E:\\Data"}, {"nowhere"})}, R"(A: this host has no destination called "nowhere")"},
           {{FileJob("A", {"E:\\file.txt"})}, R"(A: "E:\\file.txt" is a file, not a directory)"},
           {{FileJob("A", {"E:\\Missing"})}, R"(A: cannot read "E:\\Missing" on this host: )"},
           {{nul_path}, R"(A: cannot read "E:\\Da\x00ta" on this host: )"},
       }) {
    Result<config::Config> r = Schedule(c.jobs);
    ASSERT_FALSE(r) << c.err;
    EXPECT_TRUE(r.error().Message().starts_with(c.err)) << r.error().Message();
    EXPECT_EQ(ConfigText(), before);
  }
  // The source folder exists, so the refusal has to come from the excluded one.
  live::ScheduleJob excl = FileJob("A", {"E:\\Data"});
  excl.ExcludePaths = {"E:\\Data\\Missing"};
  Result<config::Config> r = Schedule({excl});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(R"(A: cannot read the excluded "E:\\Data\\Missing" on this host: )"))
      << r.error().Message();
}

TEST_F(ApplyTest, NewJobsSavedNormalised) {
  // Blanks, a last slash and an empty destination entry show what normalising changes and what it
  // leaves.
  live::ScheduleJob files = FileJob(" Files ", {"E:/Data/"}, {"", "store1"});
  files.SealGiB = 8;
  files.Times = Strings{" 7:30 "};
  std::vector<live::ScheduleJob> jobs = {files, VMJob("VMs", {" db "})};
  // 2000 jobs without sources join the two above, so 2002 must be saved.
  for (int i = 0; i < 2000; ++i) jobs.push_back(VMJob(fmt::format("j{}", i), {}));
  Result<config::Config> r = applySchedule(Context::Background(), cfg_path_, jobs, "", Logger());
  ASSERT_TRUE(r) << r.error().Message();
  config::Config cfg = Load();
  ASSERT_EQ(cfg.Schedule.Jobs.size(), 2002u);
  const config::Job& f = cfg.Schedule.Jobs[0];
  EXPECT_EQ(f.Name, "Files");
  // The blanks go, but the hour gets no leading zero.
  EXPECT_EQ(f.Times, Strings{"7:30"});
  // The last slash is cut while the forward slash stays, unlike in the root of a destination.
  EXPECT_EQ(f.Paths, Strings{"E:/Data"});
  EXPECT_EQ(f.Destinations, (Strings{"", "store1"}));
  EXPECT_EQ(f.Destination, "");
  EXPECT_EQ(f.Mode, "incremental");
  EXPECT_EQ(f.SealGiB, 8);
  EXPECT_EQ(cfg.Schedule.Jobs[1].VMs, Strings{"db"});
  EXPECT_EQ(cfg.Schedule.Source, "");
  // An empty source, as for an edit from the local web UI, reads back as "config".
  EXPECT_EQ(cfg.Schedule.Origin(), "config");
}

TEST_F(ApplyTest, UnreadableVMListMakesTheVMCheckLenient) {
  // The failed inventory leaves HostVMs with an empty set, so CheckJob skips the VM check and
  // "Ghost", which is refused when the list can be read, is saved.
  ps_.SetRules(nlohmann::json::array({{{"op", "ListVMs"}, {"throw", "Hyper-V is not installed"}}}));
  Result<config::Config> r = Schedule({VMJob("A", {"Ghost"})});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Load().Schedule.Jobs[0].VMs, Strings{"Ghost"});
}

TEST_F(ApplyTest, OverlappingEditsBothLand) {
  // Hold the destination edit between its load and its save, at the
  // description of its volume, while a schedule edit comes in.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  // Runs on the thread of the edit that makes the call. The first description of E: is held back;
  // later ones return at once because held is already set.
  fake_.OnCall([&](const winsharefake::Call& c) {
    if (c.name != "VolumeNameForMountPoint" || c.args.empty() || !c.args[0].starts_with("E:")) return;
    std::unique_lock lock(mu);
    if (held) return;
    held = true;
    cv.notify_all();
    // Waiting gives up mu, so the test thread can see held and later set release.
    cv.wait(lock, [&] { return release; });
  });
  std::vector<live::Destination> list = Current();
  list.push_back(Dest("Added", "", "E:\\Added"));
  auto dests = std::async(std::launch::async, [&] { return applyDestinations(cfg_path_, list, nullptr); });
  {
    std::unique_lock lock(mu);
    // Starting the schedule edit before the hook is reached could let it take the file first, and
    // the two edits would not overlap.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
  }
  auto sched = std::async(std::launch::async, [&] { return Schedule({VMJob("Nightly", {"Db"})}); });
  // The schedule edit must still be waiting here, because the destination edit has the file
  // locked.
  EXPECT_EQ(sched.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  Result<config::Config> d = dests.get();
  Result<config::Config> s = sched.get();
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(s) << s.error().Message();
  // Had the second edit loaded the file before the first one saved, one of the two changes would
  // be missing here.
  config::Config cfg = Load();
  EXPECT_TRUE(cfg.Targets.contains("Added"));
  ASSERT_EQ(cfg.Schedule.Jobs.size(), 1u);
  EXPECT_EQ(cfg.Schedule.Jobs[0].Name, "Nightly");
}

TEST_F(ApplyTest, MissingSourcesByJob) {
  config::Config cfg = Load();
  // One job lacks a folder and one a VM; "Fine" has what it needs and must get no entry.
  cfg.Schedule.Jobs = {configJob({.Name = "Files", .Times = {"01:00"}, .Paths = {"E:\\Data", "E:\\Gone"}}),
                       configJob({.Name = "VMs", .Times = {"01:00"}, .VMs = {"Db", "Old"}}),
                       configJob({.Name = "Fine", .Times = {"01:00"}, .Paths = {"E:\\Data"}})};
  Result<std::vector<agent::JobSchedule>> parsed = agent::JobSchedules(cfg.Schedule);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // Keys are lower-cased job names. A missing VM carries the prefix "vm:", while a folder is given
  // as its bare path.
  EXPECT_EQ(missingSources(*parsed, {"db"}),
            (std::map<std::string, Strings>{{"files", {"E:\\Gone"}}, {"vms", {"vm:Old"}}}));
  // An empty set means that the VMs are not known, so "Old" is no longer reported while the folder
  // still is.
  EXPECT_EQ(missingSources(*parsed, {}), (std::map<std::string, Strings>{{"files", {"E:\\Gone"}}}));
}

}  // namespace
}  // namespace vellbrim::cli
