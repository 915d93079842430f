// vellbrim rct-probe against the fake PowerShell's host model: takes with
// block hashes that check change tracking against the truth, reference
// points kept and destroyed, and the probe's own files.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/support/qemu_img.h"
#include "tests/e2e/web01_host.h"

namespace vellbrim::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the status, take and destroy actions of rct-probe against a simulated Hyper-V host and
// checks the printed report, the probe's files and the state left on the host. Each take adds a
// numbered point to history.json below probeDir, and a later take is compared with earlier ones,
// so the order of takes and disk writes within a test decides the expected counts. With -hash a
// take also stores block digests, which serve as the truth that change tracking is measured
// against.
class RctProbeTest : public Web01Host {
 protected:
  // The folder is keyed by the VM's id and not by its name. It holds history.json and the hash
  // maps.
  fs::path probeDir() const { return fs::path(dir_.path()) / "vellbrim/rct-probe" / kVM; }

  // The output of a command that must succeed.
  std::string Ok(std::vector<std::string> args) {
    // A failure is recorded but does not stop the test: the output is returned either way, and
    // later checks show what was missing.
    RunResult r = Run(std::move(args));
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    return r.out;
  }

  // Runs a shell command line with arg as $0 and gives its output.
  static std::string Shell(const std::string& line, const std::string& arg) {
    platform::ProcessOptions opts;
    opts.program = "/bin/sh";
    // The shell makes the first argument after the command line its $0, so a path reaches the line
    // as one word and needs no escaping.
    opts.args = {"-c", line, arg};
    RunResult r = RunToEnd(opts);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }

  // The hash map as sha256sum would print it: one lower-case hex digest a line.
  std::string MapHex(const std::string& name) {
    // A map is raw 32-byte digests, so 96 bytes become 192 hex digits and three lines of 64. The
    // -v keeps od from folding repeated rows into a star, and echo adds the last newline, which
    // fold leaves out.
    return Shell("od -An -v -tx1 \"$0\" | tr -d ' \\n' | fold -w64; echo", probeDir() / name);
  }
};

TEST_F(RctProbeTest, StatusShowsDisksPassThroughAndHistory) {
  host_["vms"][0]["disks"].push_back("");
  // The slot goes in together with the disk entry above; status prints it as SCSI:0:2. Changes to
  // host_ take effect only once SetHost hands them over.
  host_["vms"][0]["slots"].push_back({{"type", "SCSI"}, {"number", 0}, {"location", 2}});
  ps_.SetHost(host_);
  std::string out = Ok({"rct-probe", "status", "-vm", "web01"});
  EXPECT_NE(out.find("VM web01 (" + std::string(kVM) + ") state=Running version="),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n\nDisks (active files):\n  SCSI:0:0  D:\\VMs\\web01\\os.vhdx\n"
                     "    size=0.0 GiB rct_enabled="),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" err=<nil>\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  SCSI:0:2  pass-through\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n\nReference points in WMI: 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n\nProbe history: 0 points (" + probeDir().string() + ")\n"),
            std::string::npos)
      << out;
}

TEST_F(RctProbeTest, TakesCheckChangeTrackingAgainstTheTruth) {
  if (!testsupport::HaveQemuImg()) GTEST_SKIP() << testsupport::kNoQemuImg;
  // The name is given in upper case and the report prints web01, so the lookup ignores case.
  std::string out = Ok({"rct-probe", "take", "-vm", "WEB01", "-hash"});
  EXPECT_NE(out.find("Creating application-consistent recovery checkpoint of web01...\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("    0 ranges (no changes)  ("), std::string::npos) << out;
  EXPECT_NE(out.find("  = frozen id of D:\\VMs\\web01\\data.vhdx\n"), std::string::npos) << out;

  // These writes go through the host model, so change tracking knows of them: three blocks differ
  // by hash, three are reported dirty, and nothing is missed.
  WriteBlocks("D:\\VMs\\web01\\data.vhdx", {0, 1, 2});
  out = Ok({"rct-probe", "take", "-vm", "web01", "-hash"});
  EXPECT_NE(out.find("  truth vs #1 (#1 frozen, #1 refpoint[1] (live), WMI "), std::string::npos)
      << out;
  EXPECT_NE(out.find("]): changed=3 blocks, rct_dirty=3, missed=0, over-reported=0  -> OK\n"),
            std::string::npos)
      << out;

  // A write the stand-in never sees: change tracking misses it.
  ASSERT_EQ(Shell("qemu-io -f vhdx -c 'write -P 0x33 8M 4k' \"$0\" >/dev/null",
                  dir_ / "d/VMs/web01/data.vhdx"),
            "");
  // Offset 8M divided by the 4 MiB block size is block 2, and a write of 4k is enough to change
  // its digest. The take still exits with 0, as a missed change is a finding and not a failure of
  // the command.
  out = Ok({"rct-probe", "take", "-vm", "web01", "-hash"});
  EXPECT_NE(out.find("missed=1, over-reported=0  -> RCT MISSED CHANGES\n    missed blocks: 2@8M\n"),
            std::string::npos)
      << out;

  // The history reads as JSON, and each map holds the blocks' digests.
  EXPECT_EQ(Shell("python3 -c 'import json,sys; h=json.load(open(sys.argv[1])); "
                  "print(len(h[\"points\"]), h[\"points\"][0][\"disks\"][1][\"hash_map\"])' \"$0\"",
                  probeDir() / "history.json"),
            "3 p0001-data.vhdx.map\n");
  // Computes the expected digests without the probe: three blocks of 4 MiB from the raw image,
  // with cut dropping the file name that sha256sum appends.
  const std::string blocks =
      Shell("for i in 0 1 2; do dd if=\"$0\" bs=4M skip=$i count=1 2>/dev/null | sha256sum "
            "| cut -c1-64; done",
            dir_ / "data.raw");
  // Three lines of 64 digits and a newline make 195 characters. This catches a broken pipeline
  // before its output is compared.
  EXPECT_EQ(blocks.size(), 3u * 65) << blocks;
  // The first point is the one to compare, as it was taken before either write to the disk.
  EXPECT_EQ(MapHex("p0001-data.vhdx.map"), blocks);
  // Maps are written for the other disk and for later points too: three digests of 32 bytes, 96 in
  // all.
  EXPECT_EQ(fs::file_size(probeDir() / "p0003-os.vhdx.map"), 3u * 32);
}

TEST_F(RctProbeTest, ReferencePointsKeptAndDestroyed) {
  Ok({"rct-probe", "take", "-vm", "web01"});
  Ok({"rct-probe", "take", "-vm", "web01", "-crash"});
  // Destroys the reference point of #1 and keeps that of #2, the crash-consistent one.
  std::string out = Ok({"rct-probe", "destroy", "-vm", "web01", "-all-but-last"});
  EXPECT_NE(out.find("destroying Microsoft:"), std::string::npos) << out;
  EXPECT_NE(out.find("\n\nReference points in WMI: 1\n"), std::string::npos) << out;
  // The JSON array counts from 0, so points[0] is #1. A destroyed point stays in the history and
  // is only marked.
  json h = json::parse(std::ifstream(probeDir() / "history.json"));
  EXPECT_TRUE(h["points"][0].contains("ref_destroyed"));
  EXPECT_FALSE(h["points"][1].contains("ref_destroyed"));
  EXPECT_EQ(h["points"][1]["consistency"], "crash");

  // With -destroy-ref the new point keeps no reference, so status shows "ref=-" for #3, while #1
  // still shows its reference with the time it was destroyed.
  out = Ok({"rct-probe", "take", "-vm", "web01", "-destroy-ref"});
  EXPECT_NE(out.find("Removing checkpoint (reference_point)...\n"), std::string::npos) << out;
  out = Ok({"rct-probe", "status", "-vm", "web01"});
  EXPECT_NE(out.find("\n\nProbe history: 3 points ("), std::string::npos) << out;
  EXPECT_NE(out.find(" application ref=Microsoft:"), std::string::npos) << out;
  EXPECT_NE(out.find(" (destroyed "), std::string::npos) << out;
  EXPECT_NE(out.find("\n  #3 "), std::string::npos) << out;
  EXPECT_NE(out.find(" application ref=-\n"), std::string::npos) << out;
  // No checkpoint may remain on the host after the takes. The default covers a model without a
  // snapshots key.
  EXPECT_EQ(ps_.Host()["vms"][0].value("snapshots", json::array()), json::array());
}

TEST_F(RctProbeTest, Refusals) {
  const std::string usage =
      "error: usage:\n"
      "  vellbrim rct-probe status  -vm <name>\n"
      "  vellbrim rct-probe take    -vm <name> [-hash] [-crash] [-destroy-ref]\n"
      "  vellbrim rct-probe destroy -vm <name> (-ref <instance-id> | -all-but-last)\n";
  // A missing action, a missing VM name and an unknown action on a known VM all end in the same
  // usage text.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"rct-probe"}, {"rct-probe", "status"},
        {"rct-probe", "list", "-vm", "web01"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, usage) << args.size();
  }
  // The same unknown action with an unknown VM reports the VM instead, which shows that the VM is
  // looked up before the action is judged.
  RunResult r = Run({"rct-probe", "list", "-vm", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: VM \"x\" not found\n");
  r = Run({"rct-probe", "destroy", "-vm", "web01"});
  EXPECT_EQ(r.err, "error: give exactly one of -ref or -all-but-last\n");
  r = Run({"rct-probe", "destroy", "-vm", "web01", "-ref", "nothing"});
  EXPECT_EQ(r.err, "error: -ref \"nothing\" matches 0 reference points\n");
  r = Run({"rct-probe", "take", "-vm", "web01", "-bogus"});
  // An unknown flag gives exit code 2, unlike the refusals above that give 1.
  EXPECT_EQ(r.code, 2);

  fs::create_directories(probeDir());
  // A cut-off JSON document stands in for a damaged history. Status has to name the file and print
  // no partial report.
  std::ofstream(probeDir() / "history.json") << "{";
  r = Run({"rct-probe", "status", "-vm", "web01"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("history.json: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vellbrim::e2e
