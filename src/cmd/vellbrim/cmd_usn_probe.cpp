// usn-probe: shows a volume's change journal and the records that arrive,
// creating the journal on request.
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/common.h"
#include "core/clock.h"
#include "core/flags.h"
#include "usn/journal.h"

namespace vellbrim::cli {

// Returns the process exit code: 0 after the reading is done, 3 when the volume has no active
// journal and 1 for other journal failures. Bad flags get their code from flagExitCode.
int usnProbeCommand(const Args& args) {
  FlagSet fs("usn-probe");
  std::string* volume = fs.String("volume", "C:", "volume to inspect, e.g. E:");
  int64_t* since = fs.Int64("since", 0, "USN to read from (0 = from now)");
  bool* enable = fs.Bool("enable", false, "create the change journal if the volume has none");
  Duration* watch = fs.DurationFlag("watch", Duration::zero(), "keep reading for this long and print what arrives");
  if (Error err = parseFlagsOnly(fs, args, "use -volume <drive>, for example -volume E:")) return flagExitCode(err);

  // Comes before the open, so that a journal created here is the one opened and read below.
  if (*enable) {
    if (Error err = usn::Enable(*volume)) {
      fmt::print(std::cerr, "cannot enable the journal: {}\n", err);
      return 1;
    }
    fmt::print(std::cout, "journal created on {}\n", *volume);
  }

  Result<usn::Journal> j = usn::Open(*volume);
  if (!j) {
    // A code of its own lets a script tell a missing journal, which -enable can create, from other
    // errors.
    if (j.error().SameAs(usn::ErrNotActive)) {
      fmt::print(std::cerr, "{} has no change journal, so incremental backups cannot be trusted there.\n",
                 *volume);
      fmt::print(std::cerr, "Create it with: vellbrim usn-probe -volume {} -enable\n", *volume);
      return 3;
    }
    fmt::print(std::cerr, "cannot open the journal: {}\n", j.error());
    return 1;
  }
  fmt::print(std::cout, "journal  id=0x{:016x} first={} next={}\n", j->State.ID, j->State.FirstUSN,
             j->State.NextUSN);

  int64_t from = *since;
  // Zero stands for "from now", so only records added after the journal was opened are shown; any
  // other value is used as given.
  if (from == 0) {
    from = j->State.NextUSN;
    fmt::print(std::cout, "reading from the current end of the journal ({})\n", from);
  }
  const Clock::time_point deadline = Now() + *watch;
  // The time is checked after a read, so at least one read happens even with a zero watch, and one
  // more follows the last pause.
  for (;;) {
    Result<usn::Batch> b = j->ReadSince(from);
    if (!b) {
      fmt::print(std::cerr, "read failed: {}\n", b.error());
      return 1;
    }
    for (const usn::Record& r : b->records) {
      fmt::print(std::cout, "  usn={} id={} parent={} {:<28} {}\n", r.USN, r.FileID, r.ParentID,
                 usn::Describe(r.Reason), r.Name);
    }
    if (*watch == Duration::zero() || Now() >= deadline) {
      fmt::print(std::cout, "read {} record(s)\n", b->records.size());
      return 0;
    }
    // Shows the records before the pause even when the output goes to a pipe or a file, where it
    // would otherwise stay buffered.
    std::cout.flush();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Continues where this batch ended, so that the next read does not return the same records
    // again.
    from = b->next;
  }
}

}  // namespace vellbrim::cli
