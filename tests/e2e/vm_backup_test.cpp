// vellbrim backup against vb-pbs-fake and the fake PowerShell's host model:
// a running VM with two VHDX disks on D:, backed up in full, then through
// change tracking, restored and imported, and audited after a change that
// change tracking missed.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/gotext.h"
#include "pbs/blob.h"
#include "platform/process.h"
#include "testing/pbs_fake/datastore.h"
#include "testing/pbs_fake/verify.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/data.h"
#include "testing/support/qemu_img.h"
#include "tests/e2e/pbs_fixture.h"
#include "tests/e2e/web01_host.h"

namespace vellbrim::e2e {
namespace {

using nlohmann::json;

// The paths are Windows paths as the host model sees them; volumes.json maps D: to a folder of the
// test directory, where the files really lie.
constexpr char kVM[] = "4abeda0c-5f20-4b7b-b1d3-bbff9a2fd5d7";
constexpr char kBoot[] = "D:\\VMs\\web01\\boot.vhdx";
constexpr char kData[] = "D:\\VMs\\web01\\data.vhdx";

// vb-manager-fake over plain HTTP; each request it serves is a JSON line.
class Manager : public FakeProcess {
 public:
  explicit Manager(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-http", "-report-token", "rep-tok", "-agent-token",
                                     "agent-tok"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The first word has the form url=..., and substr(4) drops its first four characters. If the
    // launch yields no words, url_ stays empty.
    std::vector<std::string> words = Launch(VB_MANAGER_FAKE_EXE, std::move(args), "url=");
    if (!words.empty()) url_ = words[0].substr(4);
  }
  // The next request served.
  json Next() {
    auto line = child_->ReadLine();
    if (!line) {
      ADD_FAILURE() << line.error().Message();
      return {};
    }
    return json::parse(*line);
  }
  // The requests up to and with the first of route.
  std::vector<json> Until(const std::string& route) {
    std::vector<json> seen;
    for (int i = 0; i < 1000; i++) {
      seen.push_back(Next());
      // The null check has to come first: indexing a null value with a key would turn it into an
      // object and hide the end of the output. After 1000 requests the loop gives up, so the last
      // element need not be of the wanted route.
      if (seen.back().is_null() || seen.back()["route"] == route) break;
    }
    return seen;
  }
  const std::string& url() const { return url_; }

 private:
  std::string url_;
};

// Sets up one host with one VM and runs the real program against it. The constructor writes the
// configuration, the volume map, the disks and the host model; tests then alternate between
// changing disks or configuration and calling Backup, and look at the results through
// last-run.json, the run's log and the datastore on disk. Configuration changes must be written
// before the run that should see them.
class VMBackupTest : public PbsFixture {
 protected:
  VMBackupTest() {
    // Has to come first, since it writes the config.json that the next lines read back and extend.
    Configure("", true);
    json cfg = json::parse(Slurp(dir_ / "vellbrim/config.json"));
    cfg["hyperv"] = {{"rct", true}, {"write_pve_config", true}};
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(dir_ / "vellbrim/config.json") << cfg.dump();
    fs::create_directories(dir_ / "d/VMs/web01/Virtual Machines");
    fs::create_directories(dir_ / "e");
    std::ofstream(dir_ / "volumes.json")
        << json::array({{{"volume", "D:"}, {"path", dir_ / "d"}, {"filesystem", "NTFS"}},
                        {{"volume", "E:"}, {"path", dir_ / "e"}, {"filesystem", "NTFS"}}})
               .dump();
    env_ = {{"VELLBRIM_VOLUMES", dir_ / "volumes.json"}};
    MakeDisk("boot", 64 * kMiB);
    // 41.5 MiB is deliberately no multiple of 4 MiB: ten full chunks and a short one of 1.5 MiB
    // make the 11 chunks that the log check expects.
    MakeDisk("data", 41 * kMiB + kMiB / 2);
    const std::string cfg_dir = dir_ / "d/VMs/web01/Virtual Machines/";
    // The file names spell the VM's id in upper case, while the host model has it in lower case.
    std::ofstream(cfg_dir + "4ABEDA0C-5F20-4B7B-B1D3-BBFF9A2FD5D7.vmcx") << "vmcx";
    std::ofstream(cfg_dir + "4ABEDA0C-5F20-4B7B-B1D3-BBFF9A2FD5D7.vmgs") << "vmgs";
    // Entries of disks and slots pair up by index: the boot disk sits at SCSI 0:0 and the data
    // disk at SCSI 0:1. These give the disk keys SCSI:0:0 and SCSI:0:1 that the state and the
    // import call are checked for.
    host_ = {{"host", "HV01"},
             {"next", 1},
             {"boot", "2026-12-01T00:00:00Z"},
             {"vmms", "2026-12-01T00:01:00Z"},
             {"vms", json::array({{{"id", kVM},
                                   {"name", "web01"},
                                   {"state", "Running"},
                                   {"generation", 2},
                                   {"created", "2026-01-01T00:00:00Z"},
                                   {"path", "D:\\VMs\\web01"},
                                   {"boot_order", json::array({"SCSI:0:0"})},
                                   {"vss", {{"present", true}, {"enabled", true}, {"ok", true},
                                            {"status", json::array({"OK"})}}},
                                   {"disks", json::array({kBoot, kData})},
                                   {"slots", json::array({{{"type", "SCSI"}, {"number", 0}, {"location", 0}},
                                                          {{"type", "SCSI"}, {"number", 0}, {"location", 1}}})}}})}};
    ps_.SetHost(host_);
  }

  // A VHDX made by qemu-img from random data with a zero block.
  void MakeDisk(const std::string& name, uint64_t size) {
    std::string raw = testsupport::RandomBytes(size, name[0]);
    // Zeroes the bytes from 4 MiB to 8 MiB, so size must be at least 8 MiB. The raw file stays
    // beside the disk as the reference for the later image comparison.
    std::fill_n(raw.begin() + 4 * kMiB, 4 * kMiB, '\0');
    testsupport::QemuImgRun c = testsupport::VhdxFromRaw(dir_ / (name + ".raw"), raw,
                                                         dir_ / ("d/VMs/web01/" + name + ".vhdx"));
    EXPECT_EQ(c.exit_code, 0) << c.out;
  }
  // Changes made this way are reported by change tracking, unlike a direct qemu-io write to the
  // file.
  void WriteBlocks(const std::string& path, std::vector<uint64_t> blocks) {
    WriteDiskBlocks(dir_ / "d", path, blocks);
  }
  // env_ is read at each call, so a variable added in a test applies to its later runs.
  RunResult Run(std::vector<std::string> args) {
    return Vellbrim(dir_.path(), std::move(args), "", env_);
  }
  // A backup run after the clock moved to the next second, so that every
  // run has a snapshot time of its own.
  RunResult Backup(std::vector<std::string> args = {"-no-report"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    // A caller's list replaces the default one, so a test that wants no report must pass
    // -no-report again, and Backup({}) runs with reporting on.
    args.insert(args.begin(), "backup");
    return Run(std::move(args));
  }
  // Failed runs write this file too, and the next run replaces it, so read it before starting
  // another.
  json LastRun() { return json::parse(Slurp(dir_ / "vellbrim/last-run.json")); }
  pbsfake::SnapshotKey Newest() {
    auto ds = pbsfake::Datastore::Open(dir_ / "datastore", "store1");
    EXPECT_TRUE(ds);
    pbsfake::GroupKey g{"", "vm", "web01"};
    auto times = (*ds)->SnapshotTimes(g);
    EXPECT_FALSE(times.empty());
    // Takes the last listed time as the newest. With no snapshot the check above fails and time 0
    // stands in, so back() is not called on an empty list.
    return {g, times.empty() ? 0 : times.back()};
  }
  // An Error that tests false means success, hence the EXPECT_FALSE around calls to this.
  Error Verify(const pbsfake::SnapshotKey& s) {
    auto ds = pbsfake::Datastore::Open(dir_ / "datastore", "store1");
    if (!ds) return ds.error();
    return pbsfake::Verify(**ds, s);
  }
  std::vector<std::string> Files(const pbsfake::SnapshotKey& s) {
    auto ds = pbsfake::Datastore::Open(dir_ / "datastore", "store1");
    return (*ds)->SnapshotFiles(s);
  }
  json State(const pbsfake::SnapshotKey& s) {
    auto ds = pbsfake::Datastore::Open(dir_ / "datastore", "store1");
    auto blob = (*ds)->ReadFile(pbsfake::Datastore::SnapshotDir(s) + "/vellbrim-state.json.blob");
    EXPECT_TRUE(blob);
    auto text = pbs::DecodeBlob(blob ? *blob : "");
    EXPECT_TRUE(text);
    // If the blob cannot be read or decoded, the text null is parsed instead, which gives a null
    // value and not a parse exception.
    return json::parse(text ? *text : "null");
  }
  // The "disk done" record of an archive in a run's log.
  static std::string DiskDone(const std::string& log, const std::string& archive) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find("msg=\"disk done\"") != std::string::npos &&
          line.find("archive=" + archive) != std::string::npos)
        return line;
    }
    return "";
  }

  // The configuration with a report section for manager.
  void ReportTo(const Manager& manager, bool agent_token = true) {
    // The tokens match those the Manager constructor passes to the fake. Leaving out agent_token
    // gives a configuration that has not enrolled yet.
    json cfg = json::parse(Slurp(dir_ / "vellbrim/config.json"));
    cfg["report"] = {{"url", manager.url()}, {"token", "rep-tok"}};
    if (agent_token) cfg["agent_token"] = "agent-tok";
    std::ofstream(dir_ / "vellbrim/config.json") << cfg.dump();
  }

  powershellfake::Fixture ps_;
  // The model as first set. What a run has changed on the host is read through ps_.Host().
  json host_;
  EnvList env_;
};

TEST_F(VMBackupTest, FullThenChangeSetThenRestore) {
  if (!testsupport::HaveQemuImg()) GTEST_SKIP() << testsupport::kNoQemuImg;
  RunResult r = Backup();
  ASSERT_EQ(r.code, 0) << r.err;
  json last = LastRun();
  EXPECT_EQ(last["ok"], true) << last.dump();
  ASSERT_EQ(last["vms"][0]["disks"].size(), 2u) << last.dump();
  // There is no earlier snapshot to build on, so both disks are read in full.
  for (const json& d : last["vms"][0]["disks"]) EXPECT_EQ(d["read_mode"], "full");

  pbsfake::SnapshotKey first = Newest();
  EXPECT_FALSE(Verify(first));
  EXPECT_EQ(Files(first), (std::vector<std::string>{
                              "drive-sata0.img.fidx", "drive-sata1.img.fidx",
                              "hyperv-config.zip.blob", "hyperv-vm.json.blob", "index.json.blob",
                              "qemu-server.conf.blob", "vellbrim-state.json.blob"}));
  json state = State(first);
  EXPECT_EQ(state["source"], "vm");
  EXPECT_EQ(state["runs"], 1);
  EXPECT_EQ(state["disks"]["drive-sata0.img.fidx"]["disk_key"], "SCSI:0:0");
  EXPECT_EQ(state["disks"]["drive-sata1.img.fidx"]["disk_key"], "SCSI:0:1");

  // Restores each image as raw and compares it with the data the disk was made from. This must
  // happen before WriteBlocks changes the data disk, as the raw file does not follow later writes.
  for (const auto& [archive, name] : {std::pair{"drive-sata0.img.fidx", "boot"},
                                      std::pair{"drive-sata1.img.fidx", "data"}}) {
    RunResult ir = Run({"image-restore", "-type", "vm", "-id", "web01", "-archive", archive,
                        "-file", dir_ / (std::string(name) + ".out")});
    ASSERT_EQ(ir.code, 0) << ir.err;
    testsupport::QemuImgRun cmp = testsupport::QemuImg(
        {"compare", "-f", "raw", "-F", "raw", dir_ / (std::string(name) + ".raw"),
         dir_ / (std::string(name) + ".out")});
    EXPECT_EQ(cmp.exit_code, 0) << name << ": " << cmp.out;
  }
  EXPECT_EQ(json::parse(Slurp(dir_ / "vellbrim/checkpoints.json")), json::array());
  json vm = ps_.Host()["vms"][0];
  // One reference point has to remain, as the next run asks change tracking what changed since
  // then. The recovery snapshots counted below are only working state and must be gone.
  EXPECT_EQ(vm["reference_points"].size(), 1u) << vm.dump();
  size_t recovery = 0;
  for (const json& s : vm.value("snapshots", json::array())) recovery += s["kind"] == "recovery";
  EXPECT_EQ(recovery, 0u);

  // Three of the data disk's 11 chunks change, so the next run skips 11 - 3 = 8. The boot disk is
  // left alone and must upload nothing.
  WriteBlocks(kData, {0, 5, 9});
  r = Backup();
  ASSERT_EQ(r.code, 0) << r.err;
  last = LastRun();
  for (const json& d : last["vms"][0]["disks"]) EXPECT_EQ(d["read_mode"], "rct");
  std::string done = DiskDone(r.err, "drive-sata1.img.fidx");
  // The trailing space matters: without it skipped=8 would also match skipped=80.
  EXPECT_NE(done.find(" chunks=11 skipped=8 "), std::string::npos) << done;
  done = DiskDone(r.err, "drive-sata0.img.fidx");
  EXPECT_NE(done.find(" uploaded=0 "), std::string::npos) << done;
  pbsfake::SnapshotKey second = Newest();
  EXPECT_FALSE(Verify(second));
  EXPECT_EQ(State(second)["runs"], 2);

  r = Run({"restore", "-id", "web01", "-dest", "E:\\restore", "-register"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string dest = dir_ / "e/restore/web01 (restored)";
  for (const char* name : {"boot", "data"}) {
    // Compares with the live source disk and not the raw file, because the second backup also
    // holds the blocks written above.
    testsupport::QemuImgRun cmp = testsupport::QemuImg(
        {"compare", "-f", "vhdx", "-F", "vhdx", dir_ / ("d/VMs/web01/" + std::string(name) + ".vhdx"),
         dest + "/Virtual Hard Disks/" + name + ".vhdx"});
    EXPECT_EQ(cmp.exit_code, 0) << name << ": " << cmp.out;
  }
  // The import below used this folder as its stage, and it must be cleaned up by the end of the
  // restore.
  EXPECT_FALSE(fs::exists(dest + "/_export"));
  size_t imports = 0;
  for (const auto& c : ps_.Calls()) {
    if (c.op != "ImportVM") continue;
    imports++;
    EXPECT_EQ(c.Var("stage"), "E:\\restore\\web01 (restored)\\_export");
    EXPECT_EQ(c.Var("name"), "web01 (restored)");
    EXPECT_EQ(c.Var("dest"), "E:\\restore\\web01 (restored)");
    EXPECT_EQ(c.Var("disks"),
              R"({"SCSI:0:0":"E:\\restore\\web01 (restored)\\Virtual Hard Disks\\boot.vhdx",)"
              R"("SCSI:0:1":"E:\\restore\\web01 (restored)\\Virtual Hard Disks\\data.vhdx"})");
    EXPECT_EQ(c.Var("keepMac"), "false");
    EXPECT_EQ(c.Var("connect"), "false");
  }
  // Without this count the checks in the loop would pass when no import took place.
  EXPECT_EQ(imports, 1u);
}

TEST_F(VMBackupTest, AuditFindsAChangeTrackingMissed) {
  if (!testsupport::HaveQemuImg()) GTEST_SKIP() << testsupport::kNoQemuImg;
  RunResult r = Backup();
  ASSERT_EQ(r.code, 0) << r.err;

  // qemu-io writes behind the stand-in's back: change tracking never hears.
  platform::ProcessOptions o;
  o.program = "qemu-io";
  // Offset 20 MiB is the start of the sixth 4 MiB block (20 / 4 = 5, counted from 0). The 4 KiB
  // written stay inside that block, which is why exactly one missed block is expected.
  o.args = {"-f", "vhdx", "-c", "write -P 0x33 " + std::to_string(20 * kMiB) + " 4k",
            dir_ / "d/VMs/web01/data.vhdx"};
  auto q = platform::RunProcess(Context::Background(), o);
  ASSERT_TRUE(q && q->exit_code == 0);
  json cfg = json::parse(Slurp(dir_ / "vellbrim/config.json"));
  cfg["hyperv"]["rct_compare"] = true;
  std::ofstream(dir_ / "vellbrim/config.json") << cfg.dump();
  r = Backup();
  ASSERT_EQ(r.code, 0) << r.err;
  json disk = LastRun()["vms"][0]["disks"][1];
  EXPECT_EQ(disk["read_mode"], "compare") << disk.dump();
  EXPECT_EQ(disk["rct_missed"], 1) << disk.dump();
  // A missing id and an empty one both count. With no id stored, the next run has no tracking
  // point for this disk and must read it in full.
  EXPECT_EQ(State(Newest())["disks"]["drive-sata1.img.fidx"].value("rct_id", ""), "");
  bool warned = false;
  // Held in a variable because the loop below refers into it; a temporary from LastRun() would be
  // destroyed before the first iteration.
  const json last = LastRun();
  for (const json& w : last["vms"][0]["warnings"]) {
    warned |= w.get<std::string>().find("change tracking under-reported 1 block(s)") !=
              std::string::npos;
  }
  EXPECT_TRUE(warned) << last.dump();

  // With the comparison off again, the last run shows the lasting effect: the data disk falls back
  // to a full read, while the boot disk, where nothing was missed, goes on with change tracking.
  cfg["hyperv"]["rct_compare"] = false;
  std::ofstream(dir_ / "vellbrim/config.json") << cfg.dump();
  r = Backup();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(LastRun()["vms"][0]["disks"][1]["read_mode"], "full");
  EXPECT_EQ(LastRun()["vms"][0]["disks"][0]["read_mode"], "rct");
}

TEST_F(VMBackupTest, RunRefusalsAndSelection) {
  RunResult r = Run({"backup", "x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "error: unexpected argument \"x\" (use -vm <name>)\n");
  // A bad argument is refused before the lock is taken. This check must stay ahead of the later
  // steps, which create the lock file.
  EXPECT_FALSE(fs::exists(dir_ / "vellbrim/backup.lock"));

  r = Backup({"-no-report", "-vm", "nosuch"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("error: no VMs selected\n"), std::string::npos) << r.err;
  EXPECT_EQ(LastRun()["ok"], false);
  EXPECT_EQ(LastRun()["error"], "no VMs selected");

  // Another process holds the default folder's lock: a configuration
  // elsewhere has its lock beside it.
  int held = ::open((dir_ / "vellbrim/backup.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  // The lock belongs to this open file, so the child's own attempt conflicts with it. LOCK_NB
  // makes the test fail at once instead of hanging if the lock is already held.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  r = Backup();
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("another backup is already running on this host"), std::string::npos)
      << r.err;
  fs::create_directories(dir_ / "other");
  json cfg = json::parse(Slurp(dir_ / "vellbrim/config.json"));
  cfg["hyperv"]["remove_stale_checkpoints_hours"] = 24;
  std::ofstream(dir_ / "other/config.json") << cfg.dump();
  // Still runs while the default lock is held, so its success shows that the lock follows the
  // configuration file. The pattern web* selects web01.
  r = Backup({"-no-report", "-config", dir_ / "other/config.json", "-vm", "web*"});
  ::close(held);
  ASSERT_EQ(r.code, 0) << r.err;
  size_t warnings = 0;
  // Stepping at past each hit keeps find from returning the same one again. The ignored setting
  // must be warned about once, not once per VM or phase.
  for (size_t at = 0; (at = r.err.find("hyperv.remove_stale_checkpoints_hours is ignored", at)) !=
                      std::string::npos;
       at++) {
    warnings++;
  }
  EXPECT_EQ(warnings, 1u) << r.err;
}

TEST_F(VMBackupTest, PostsLiveStatesAndTheSummary) {
  // The summary is answered after 1.5 s, past the poster's pause after a
  // change, as a loaded manager may: the idle state is then posted when the
  // run ends and again as the reporter stops.
  Manager manager({"-refuse", "reports:1:200:1500ms"});
  ReportTo(manager);
  // The empty list drops the default -no-report.
  RunResult r = Backup({});
  ASSERT_EQ(r.code, 0) << r.err;
  // Live posts while the run goes, the summary, and the reporter's final
  // post, which tells the run's end.
  std::vector<json> seen = manager.Until("reports");
  ASSERT_FALSE(seen.empty());
  // The body is JSON carried as a string inside the request line, so it needs a parse of its own.
  EXPECT_EQ(json::parse(seen.back()["body"].get<std::string>())["ok"], true);
  // Exactly one more request is expected after the summary, and it must be the final live post.
  seen.push_back(manager.Next());
  json last_live;
  for (const json& s : seen) {
    if (s["route"] != "live") continue;
    last_live = json::parse(s["body"].get<std::string>())["state"];
    EXPECT_EQ(last_live["mode"], "cli");
  }
  EXPECT_EQ(seen.back()["route"], "live");
  EXPECT_EQ(last_live["status"], "idle");
  EXPECT_EQ(last_live["last_run"]["ok"], true) << last_live.dump();

  // Without a report, only the enrolment check reaches the manager: the
  // next post it serves is the report command's. A manager of its own:
  // the first run's last live post is still unread on the other.
  Manager quiet;
  // Rewrites the report section, so later runs talk to this manager.
  ReportTo(quiet);
  r = Backup({"-no-report", "-vm", "nosuch"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(LastRun()["ok"], false);
  // Sends the result saved by the failed run, so the error checked below comes from last-run.json
  // and not from a new backup.
  ASSERT_EQ(Run({"report", "-last"}).code, 0);
  seen = quiet.Until("reports");
  for (const json& s : seen) EXPECT_NE(s["route"], "live");
  EXPECT_EQ(json::parse(seen.back()["body"].get<std::string>())["error"], "no VMs selected");
}

TEST_F(VMBackupTest, EnrolsBeforeTheRun) {
  Manager manager;
  ReportTo(manager, false);
  env_.push_back({"VELLBRIM_ENROLL_TOKEN", "enroll-token"});
  // No VM matches, so the run fails, yet registration must already have happened as the first
  // request, and the failure must still be reported.
  RunResult r = Backup({"-vm", "nosuch"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(manager.Next()["route"], "register");
  std::vector<json> seen = manager.Until("reports");
  EXPECT_EQ(json::parse(seen.back()["body"].get<std::string>())["ok"], false);
}

// The server drops the connection once: the chunk retries give up on the
// dead connection, then one restart after the 30 s wait, and one snapshot
// at the run's backup time. About a minute of waiting.
TEST_F(VMBackupTest, RestartsAfterALostConnection) {
  FakeServer dropping(dir_ / "datastore", {"-drop-after-chunks", "3"});
  // Must come before the backup, so that the run connects to the dropping server. That server
  // works on the same datastore folder, so the checks below can open it as usual.
  UseServer(dropping);
  RunResult r = Backup();
  ASSERT_EQ(r.code, 0) << r.err;
  json vm = LastRun()["vms"][0];
  ASSERT_FALSE(vm["warnings"].empty()) << vm.dump();
  EXPECT_TRUE(vm["warnings"][0].get<std::string>().starts_with(
      "the PBS connection was lost and the backup restarted 1 time(s); "))
      << vm.dump();
  auto ds = pbsfake::Datastore::Open(dir_ / "datastore", "store1");
  ASSERT_TRUE(ds);
  auto times = (*ds)->SnapshotTimes({"", "vm", "web01"});
  // The attempt cut off by the lost connection must not leave a second snapshot behind.
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(FormatRFC3339(Clock::from_time_t(times[0]), true), vm["backup_time"]);
  EXPECT_FALSE(Verify(Newest()));
}

}  // namespace
}  // namespace vellbrim::e2e
