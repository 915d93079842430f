/*
 * Checks how run results end up in the summary document, and how FileBackupResult writes its own
 * JSON. The summary tests build small results by hand, turn them into a document with Doc and
 * compare it with a golden file through ExpectGolden. PythonReads then picks out single members
 * with python3, so that values stay checked even when the golden files are regenerated. The golden
 * directory comes from a macro that the build has to define.
 */
#include "agent/summary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/gotext.h"
#include "platform/process.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const std::string kTestData = VB_AGENT_TESTDATA;

// For well-formed literals only, since the parse result is dereferenced directly.
Clock::time_point At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

config::Config Cfg() {
  config::Config c;
  c.PBS.Server = "pbs.example:8007";
  c.PBS.Datastore = "store1";
  c.PBS.Namespace = "acme/hv1";
  c.Report.Site = "hq";
  return c;
}

// The document with this machine's facts replaced by fixed ones.
std::string Doc(runsummary::Summary s) {
  // Agent id and host differ between machines, so a golden file made on one would not match on
  // another.
  s.agent_id = "agent-1";
  s.host = runsummary::HostInfo{"HV1", "windows", "Windows Server 2022", "21H2", "20348.2340", "amd64"};
  return s.JSON(true) + "\n";
}

// A file that cannot be opened reads as an empty string, so a missing golden file shows up as a
// failed comparison in ExpectGolden.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares with testdata/<name>; VB_UPDATE_GOLDEN=1 rewrites the file.
void ExpectGolden(const std::string& name, const std::string& doc) {
  const std::string path = kTestData + "/" + name;
  if (const char* u = std::getenv("VB_UPDATE_GOLDEN"); u != nullptr && std::string(u) == "1") {
    // The temporary stream is closed at the end of this statement, so the comparison below reads
    // the complete new file and an updating run passes.
    std::ofstream(path) << doc;
  }
  EXPECT_EQ(doc, ReadFile(path)) << name;
}

// What python3's json reader makes of the document: the listed members,
// each printed with repr.
std::string PythonReads(const std::string& doc, const std::string& expr) {
  // Must live until the process has ended, because the script opens the file inside this
  // directory.
  testsupport::TempDir dir;
  const std::string path = dir / "last-run.json";
  std::ofstream(path) << doc;
  platform::ProcessOptions o;
  o.program = "python3";
  o.args = {"-c", "import json,sys; d=json.load(open(sys.argv[1])); print(" + expr + ")", path};
  Result<platform::ProcessResult> r = platform::RunProcess(Context::Background(), o);
  // A failed start or a nonzero exit comes back as text in place of the output, so the caller's
  // comparison fails and displays the reason.
  if (!r) return r.error().Message();
  return r->exit_code == 0 ? r->out : r->err;
}

// Derives the counts from files so that roots of different size stay distinguishable: 10 files
// give 5 changed and 40960 bytes appended, 4 files give 2 and 16384.
FileBackupResult Root(const char* path, int format, int64_t files) {
  FileBackupResult r;
  r.Path = path;
  r.Mode = "full";
  r.Files = files;
  r.Changed = files / 2;
  r.Skipped = 1;
  r.Appended = 4096 * files;
  r.PackFormat = format;
  return r;
}

TEST(Seconds, RoundsToTheMillisecondHalvesAwayFromZero) {
  struct Case {
    int64_t ns;
    double want;
  };
  // The values sit on either side of the halfway point: 1,234,499,999 ns stays at 1.234 while one
  // more nanosecond gives 1.235, and 499,999 ns is 0 while 500,000 is 0.001. The negative rows
  // mirror this.
  for (const Case& c : {Case{1'234'500'000, 1.235}, Case{1'234'499'999, 1.234}, Case{0, 0},
                        Case{499'999, 0}, Case{500'000, 0.001}, Case{-1'234'500'000, -1.235},
                        Case{-499'999, 0}}) {
    EXPECT_DOUBLE_EQ(Seconds(nanoseconds(c.ns)), c.want) << c.ns;
  }
}

TEST(FileSummary, PushedRunCarriesFormatCountsAndTarget) {
  const config::Config cfg = Cfg();
  runsummary::Stage stage;
  stage.Command = "files";
  stage.Destination = runsummary::PBSDestination(cfg.PBS.Datastore);
  // The roots differ in format and size, so the combined values can be told apart: 10 and 4 files
  // add up to 14, and formats 0 and 2 are reported as 2.
  const std::vector<FileBackupResult> results = {Root("D:\\data", 0, 10), Root("E:\\docs", 2, 4)};
  const std::string doc =
      Doc(BuildFileSummary(stage, &cfg, "Nightly Files", "nightly-files", 2, true,
                           At("2025-03-01T02:00:00Z"), At("2025-03-01T02:00:01.2345Z"), results));
  ExpectGolden("file_pushed.json", doc);
  EXPECT_EQ(PythonReads(doc, "d['file']['pack_format'], d['file']['pack_format_requested'], "
                             "d['file']['files'], d['pbs']['server'], d['duration_seconds']"),
            "2 2 14 pbs.example:8007 1.235\n");

  // Not pushed: the configuration's server is not named.
  const std::string local =
      Doc(BuildFileSummary(stage, &cfg, "Nightly Files", "nightly-files", 0, false,
                           At("2025-03-01T02:00:00Z"), At("2025-03-01T02:00:00Z"),
                           {Root("D:\\data", 0, 1), Root("E:\\docs", 0, 1)}));
  EXPECT_EQ(PythonReads(local, "repr(d['pbs']['server']), repr(d['pbs']['datastore']), "
                               "d['file']['pack_format'], d['site']"),
            "'' '' 0 hq\n");
}

TEST(StageSummary, FailedAndUploadedVMs) {
  const config::Config cfg = Cfg();
  vmresult::VMResult failed;
  failed.VM = "vm-a";
  failed.BackupID = "hv1-vm-a";
  failed.Err = Error::New("create checkpoint: refused");
  failed.Duration = milliseconds(250);
  // The last member is the missing statistics; the document must still list this disk, with 0
  // uploaded chunks.
  failed.Disks = {{"drive-scsi0.img.fidx", "C:\\vms\\a.vhdx", "SCSI:0:0", "", "full", std::nullopt}};

  vmresult::VMResult ok;
  ok.VM = "vm-b";
  ok.BackupID = "hv1-vm-b";
  ok.BackupTime = At("2025-03-01T02:00:05Z");
  ok.Consistency = "application";
  ok.Warnings = {"crash-consistent: guest not ready"};
  // Exactly half a millisecond over 1234 ms, so the VM's time must appear as 1.235. The disk has
  // its own duration of 987 ms, which shows that the two are not mixed up.
  ok.Duration = nanoseconds(1'234'500'000);
  pbs::ImageStats st;
  st.Size = 1 << 30;
  st.Chunks = 256;
  // Reused and uploaded chunks add up to the total, 200 and 56 to 256.
  st.ReusedChunks = 200;
  st.UploadedChunks = 56;
  st.UploadedBytes = 123456;
  st.RCTMissed = 3;
  st.Duration = milliseconds(987);
  ok.Disks = {{"drive-scsi0.img.fidx", "C:\\vms\\b.vhdx", "SCSI:0:0", "rct-1", "rct", st}};

  runsummary::Stage stage;
  stage.Err = "1 of 2 VMs failed";
  const std::string doc = Doc(BuildStageSummary(stage, &cfg, At("2025-03-01T02:00:00Z"),
                                                At("2025-03-01T02:10:00Z"), {failed, ok}));
  ExpectGolden("stage.json", doc);
  EXPECT_EQ(PythonReads(doc, "d['vms'][0]['error'], d['vms'][0]['disks'][0]['uploaded_chunks'], "
                             "d['vms'][1]['seconds'], d['vms'][1]['disks'][0]['seconds']"),
            "create checkpoint: refused 0 1.235 0.987\n");

  // The report command's summary: the word, no VMs, no configuration.
  const runsummary::Summary report = BuildSummary("report", nullptr, At("2025-03-01T02:00:00Z"),
                                                  At("2025-03-01T02:00:00Z"), {});
  // With a null configuration the site and the server must come out empty, and building must not
  // touch the pointer.
  EXPECT_EQ(report.command, "report");
  EXPECT_EQ(report.vm_count, 0);
  EXPECT_EQ(report.pbs.Server, "");
  EXPECT_EQ(report.site, "");
}

TEST(LocalSummary, NoBackupTimeNoTargetCountsRaised) {
  const config::Config cfg = Cfg();
  LocalVMRun run;
  run.Res.VM = "vm-a";
  run.Res.BackupID = "hv1-vm-a";
  run.Res.Consistency = "crash";
  run.Res.StoreRoot = "E:\\store";
  run.Res.Duration = milliseconds(1500);
  // The key, generation, block counts and rollback bytes are not taken over by localVM; they can
  // show only in the result's own JSON, compared at the end.
  LocalDiskResult d;
  d.Archive = "drive-scsi0.img.fidx";
  d.Path = "C:\\vms\\a.vhdx";
  d.Key = "SCSI:0:0";
  d.ReadMode = "full";
  d.Generation = 4;
  d.SizeBytes = 8 << 20;
  d.TotalChunks = 2;
  d.UploadedChunks = 1;
  d.ReusedChunks = 1;
  d.BlocksWritten = 1;
  d.BlocksSkipped = 1;
  // A negative count must read as 0 in the summary. The script's get with a default of 0 accepts
  // the member either written as 0 or left out.
  d.BytesRead = -5;
  d.BytesWritten = 4 << 20;
  d.RollbackBytes = 100;
  // 1000 ms and a rest of 500,000 ns round up to 1.001 s.
  d.Duration = nanoseconds(1'000'500'000);
  run.Res.Disks = {d};
  // Only name and error are set, as for a VM that failed before it had disks to report.
  LocalVMRun failed;
  failed.Res.VM = "vm-b";
  failed.Err = Error::New("disk C:\\vms\\b.vhdx: no space");

  runsummary::Stage stage;
  stage.Destination = runsummary::LocalDestination("offsite", "smb");
  const std::string doc = Doc(BuildLocalSummary(stage, &cfg, At("2025-03-01T02:00:00Z"),
                                                At("2025-03-01T02:01:00Z"), {run, failed}));
  ExpectGolden("local.json", doc);
  EXPECT_EQ(PythonReads(doc, "'backup_time' in d['vms'][0], repr(d['pbs']['server']), "
                             "d['vms'][0]['disks'][0].get('bytes_read', 0), d['vms'][0]['disks'][0]['seconds']"),
            "False '' 0 1.001\n");

  // This is the unconverted result, so the clamping done by localVM does not apply to it.
  ExpectGolden("local_result.json", run.Res.JSON(true) + "\n");
}

TEST(FileBackupResult, JsonLeavesOutWhatTheTableSays) {
  // A default result shows which members are written even at zero or empty.
  JsonWriter zero;
  FileBackupResult{}.WriteJson(zero);
  EXPECT_EQ(zero.str(),
            R"({"path":"","mode":"","files":0,"changed":0,"forgotten":0,"appended_bytes":0,"uploaded_bytes":0})");

  FileBackupResult all;
  all.Path = "D:\\data";
  all.Mode = "incremental";
  // The numbers only have to differ from zero so that optional members are written; the check
  // below looks at names, not values.
  all.Files = all.Changed = all.Forgotten = all.Excluded = all.Appended = all.Uploaded = 1;
  all.Pack = "E:\\dirjobs\\files\\tree.pack";
  all.Error = "read <x>";
  all.Snapshot = all.Resumed = true;
  all.Volume = "D:";
  all.Journal = "active";
  all.JournalMaxBytes = all.PackFormat = all.Skipped = 2;
  all.SkippedPaths = {"D:\\data\\locked"};
  all.SkippedError = "sharing violation";
  all.LogicalBytes = all.UniqueBytes = all.StoredBytes = all.BlocksNew = all.BlocksReused =
      all.ResumedFrom = 3;
  JsonWriter w;
  all.WriteJson(w);
  // A Python dict keeps the order of the document, so listing its keys checks both which members
  // are present and their sequence.
  EXPECT_EQ(PythonReads(w.str(), "list(d)"),
            "['path', 'mode', 'files', 'changed', 'forgotten', 'excluded', 'appended_bytes', "
            "'uploaded_bytes', 'pack', 'error', 'snapshot', 'volume', 'journal', "
            "'journal_max_bytes', 'pack_format', 'skipped', 'skipped_paths', 'skipped_error', "
            "'logical_bytes', 'unique_bytes', 'stored_bytes', 'blocks_new', 'blocks_reused', "
            "'resumed_from_bytes', 'resumed']\n");
  // Looked up in the raw text, because a JSON reader would decode the escapes and hide whether
  // they were written.
  EXPECT_NE(w.str().find(R"("error":"read \u003cx\u003e")"), std::string::npos);
}

}  // namespace
}  // namespace vellbrim::agent
