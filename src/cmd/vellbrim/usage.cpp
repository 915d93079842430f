/*
 * Builds the usage text as one string and prints it when no command word was given. usageText
 * feeds a small builder section by section in display order, then puts the title and synopsis in
 * front. noCommand does not build the text itself but prints the one its caller passes in. A test
 * compares the text byte for byte with a golden file, so a change of wording or spacing here needs
 * the same change there.
 */
#include "cmd/vellbrim/usage.h"

#include <initializer_list>
#include <istream>
#include <ostream>
#include <string>

namespace vellbrim::cli {
namespace {

// Descriptions start at this column (the 37th character of a line).
constexpr size_t kDescColumn = 36;

// Collects the text line by line; the other methods all end in Add, which supplies the newline.
class UsageBuilder {
 public:
  void Heading(std::string_view h) {
    // The blank line goes between sections only. The first heading gets none because the title
    // text already ends with one.
    if (!text_.empty()) text_ += "\n";
    Add(h);
  }
  // A synopsis with its description aligned at kDescColumn; an empty
  // description leaves the synopsis alone on its line.
  void Line(std::string_view synopsis, std::string_view desc = {}) {
    // The two spaces of indent count towards the column, which leaves 34 characters for the
    // synopsis.
    std::string line = "  " + std::string(synopsis);
    if (!desc.empty()) {
      // This pads a short line but would also cut a long one down to 36 characters. A synopsis
      // with a description here should have at most 33 characters, so that a space remains; longer
      // ones use LineBelow or Whole.
      line.resize(kDescColumn, ' ');
      line += desc;
    }
    Add(line);
  }
  // A synopsis whose description follows on lines of their own.
  void LineBelow(std::string_view synopsis, std::initializer_list<std::string_view> desc) {
    Line(synopsis);
    // These lines are padded from the margin without the two-space indent, so they start in the
    // same column as those from Line.
    for (std::string_view d : desc) Add(std::string(kDescColumn, ' ') + std::string(d));
  }
  // A line that aligns its own parts.
  void Whole(std::string_view line) { Add("  " + std::string(line)); }
  void Add(std::string_view line) {
    text_ += line;
    text_ += "\n";
  }
  // Callable only on an rvalue, because it moves the text out and leaves the builder spent.
  std::string Text() && { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

// The version appears only in the title and the configuration path only in the closing flags line.
std::string usageText(std::string_view version, std::string_view default_config) {
  UsageBuilder b;
  b.Heading("Setup:");
  b.Line("fingerprint <server[:port]>", "show a PBS server's certificate fingerprint");
  b.Line("check", "test the connection/credentials in the config");
  b.Line("create-namespace", "create the configured pbs.namespace (every level)");
  b.Line("install-task -at 22:00", "schedule a nightly \"backup\" as SYSTEM (Task Scheduler)");
  b.Heading("Windows service (runs persistently; schedule from config or the manager):");
  b.Line("service install [-start]", "install the service (LocalSystem, automatic start)");
  b.Line("service uninstall | start | stop", "manage it");
  b.Line("service status", "state, last and next scheduled backup");
  b.Line("service run", "run the scheduler in this console for testing");
  b.Heading("Hyper-V:");
  b.Line("list-vms", "list VMs on this host and whether they are selected");
  // This synopsis has 34 characters and with its indent fills all 36 columns, so Line would join
  // it to the description. Whole keeps the space written here, and the description starts one
  // column late.
  b.Whole("backup [-vm name ...] [-no-report] back up selected VMs (default: per config)");
  b.Line("snapshots [-id backup-id]", "list snapshots on the server");
  // Without a description nothing is padded or cut, so a synopsis of any length fits.
  b.Line(
      "restore -id <backup-id> -dest <dir> [-time <epoch>] [-name <new name>] [-register] "
      "[-keep-mac] [-connect]");
  b.Heading("Raw images (testing / physical disks):");
  b.Line("image-backup -id <backup-id> -archive <name.img.fidx> -file <path>");
  b.Line("image-restore -id <backup-id> -archive <name.img.fidx> -file <path> [-time <epoch>]");
  b.Heading("Local store:");
  b.LineBelow("local-backup -vm <name> -path E:\\vellbrim [-keep 7] [-rct] [-compare]",
              {"write this VM's selected disks to the local store"});
  // The dir- lines pad the command name by hand so that the flags line up; a new or renamed
  // command needs its spaces counted again.
  b.Whole("dir-backup   -root <dir> -pack <file> -catalog <file>   pack a directory tree");
  b.Whole("dir-restore  -pack <file> -catalog <file> -list | (-path <p> -out <file>)");
  b.Whole("dir-push     -pack <file> -catalog <file> -id <backup-id> [-commit-every 2G]");
  b.Whole("dir-restore-pbs -id <backup-id> -path <p> -out <file>   restore straight from PBS");
  b.Whole("dir-restore-tree -id <backup-id> -out <dir>             rebuild a whole tree from PBS");
  b.LineBelow("dir-restore-local -dir <target>\\dirjobs\\<id> [-catalog <name>]",
              {"restore a file or a tree from the job's own copy, no PBS involved"});
  b.LineBelow("pack-split   -job <id> [-seal-gib N] [-no-server-copy]",
              {"divide an existing tree.pack into immutable segments, in place"});
  // Each string in the braces becomes a line of its own; the text is not wrapped automatically.
  b.LineBelow("pack-repack  -job <id> -out <new sibling folder> [-seal-gib N] [-plan]",
              {"rebuild an existing pack into a new set with different segment",
               "boundaries; reads the old one, never replaces or activates it"});
  b.Whole("usn-probe    -volume C: [-enable] [-since N] [-watch 10s]  inspect the NTFS change journal");
  b.Whole("mft-probe    -root <dir> [-device <path>] [-diff N]  compare the $MFT listing with a directory walk");
  b.LineBelow("local-restore -vm <name> -path E:\\vellbrim -out C:\\x.vhd [-gen N] [-disk D]",
              {"write a generation out as a fixed VHD for Hyper-V"});
  b.LineBelow("local-recover -vm <name> -path E:\\vellbrim [-disk D]",
              {"finish a store write a crash interrupted; this WRITES to the store,",
               "and is safe to re-run because a failed repair leaves the marker"});
  b.Line("local-selftest -path E:\\vellbrim", "exercise flush, rename and crash recovery on that volume");
  b.Heading("RCT experiments (elevated; history in %ProgramData%\\vellbrim\\rct-probe):");
  b.Line("rct-probe status  -vm <name>", "RCT state of the disks, reference points, probe history");
  b.LineBelow("rct-probe take    -vm <name> [-hash] [-crash] [-destroy-ref]",
              {"checkpoint, query RCT since every known id, keep a reference point"});
  b.Line("rct-probe destroy -vm <name> (-ref <id> | -all-but-last)");
  b.Heading("Status reporting (the \"report\" section of the config):");
  b.Line("report", "post this host's status to the backup manager");
  b.Line("report -last", "re-post the previous run's summary");
  b.Line("report -dry-run", "print the JSON payload instead of sending it");
  b.Heading("Enrolment (needs the \"report\" url; VELLBRIM_ENROLL_TOKEN for the first call):");
  b.Line("enroll [-wait 5m]", "register this host and apply the manager's config");
  b.Line("config", "fetch this host's config from the manager now");
  b.Heading("Common flags:");
  // The path is copied into a std::string because + does not join a literal with a string_view.
  b.Whole("-config <path>   (default " + std::string(default_config) + ")");

  std::string head = "vellbrim " + std::string(version) +
                     " - Windows backup agent for Proxmox Backup Server\n\n"
                     "Usage: vellbrim <command> [flags]\n\n";
  return head + std::move(b).Text();
}

// The streams are parameters, so a test can supply the input and read what was printed.
int noCommand(std::ostream& out, std::istream& in, bool alone_on_console, std::string_view usage) {
  out << "vellbrim needs a command, e.g. \"vellbrim backup\" or \"vellbrim check\".\n\n" << usage;
  if (alone_on_console) {
    // Flushed before the read blocks, otherwise the prompt could stay in the buffer while the user
    // waits.
    out << "\nPress Enter to close..." << std::flush;
    std::string line;
    // What was typed is ignored. End of input also ends the wait, so a closed stdin does not hang
    // the process.
    std::getline(in, line);
  }
  // Covers the path without a prompt, where nothing has been flushed yet.
  out.flush();
  return 2;
}

}  // namespace vellbrim::cli
