/*
 * Checks the on-disk record of held shadow copies against real files in temporary folders: its
 * exact JSON bytes and modes, how it opens damaged files, what a failed save reports, and which
 * entries a prune deletes. Tests open a ledger on a path, change it through Add, Remove or Prune,
 * then read the file directly or open a second ledger on the same path, so that state in memory
 * cannot hide a missing save. An Error tests true when it holds a failure, so ASSERT_FALSE around
 * a call means the call succeeded.
 */
#include "vss/ledger.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/files.h"
#include "core/gotext.h"
#include "platform/process.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"
#include "vss/errors.h"

namespace vellbrim::vss {
namespace {

using testsupport::TempDir;

// The fixed time carries an offset and half a second, so 10:11:12.5+01:00 has to come out as
// 09:11:12.5Z in the saved file.
Held Entry(std::string id, int64_t pid = 0) {
  Held h{.ID = std::move(id), .Volume = "C:", .Device = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1",
         .Created = ParseRFC3339("2024-03-05T10:11:12.5+01:00").value(), .PID = pid};
  return h;
}

// A file that cannot be read yields a marker that no test expects, so a comparison fails instead
// of matching an empty string.
std::string Read(const std::string& path) { return ReadFile(path).value_or("<missing>"); }

// A failed stat is reported without stopping the test, and the zeroed struct then yields mode 0.
mode_t Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Ledger, FileBytesModesAndPythonReadsThem) {
  testsupport::ScopedTZ tz("UTC");
  TempDir dir;
  // The data folder does not exist yet; the first Add has to create it, which is why its mode is
  // checked below.
  const std::string path = LedgerPath(dir.path() + "/data");
  EXPECT_EQ(path, dir.path() + "/data/vss-held.json");
  std::shared_ptr<Ledger> l = OpenLedger(path, Logger());
  ASSERT_FALSE(l->Add(Entry("{a}", 42)));
  // The quote in the id has to be escaped in the file and come back intact.
  ASSERT_FALSE(l->Add(Entry("{b}\"", 7)));
  const std::string golden =
      "[\n"
      "  {\n"
      "    \"id\": \"{a}\",\n"
      "    \"volume\": \"C:\",\n"
      "    \"device\": \"\\\\\\\\?\\\\GLOBALROOT\\\\Device\\\\HarddiskVolumeShadowCopy1\",\n"
      "    \"created\": \"2024-03-05T09:11:12.5Z\",\n"
      "    \"pid\": 42\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"{b}\\\"\",\n"
      "    \"volume\": \"C:\",\n"
      "    \"device\": \"\\\\\\\\?\\\\GLOBALROOT\\\\Device\\\\HarddiskVolumeShadowCopy1\",\n"
      "    \"created\": \"2024-03-05T09:11:12.5Z\",\n"
      "    \"pid\": 7\n"
      "  }\n"
      "]";
  EXPECT_EQ(Read(path), golden);
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_EQ(Mode(dir.path() + "/data"), 0750u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A second JSON parser reads the file, so a mistake shared by the ledger's own writer and reader
  // would still show.
  platform::ProcessOptions py;
  py.program = "python3";
  py.args = {"-c", "import json,sys; d=json.load(open(sys.argv[1])); print(d[1]['id'], d[0]['pid'])", path};
  Result<platform::ProcessResult> r = platform::RunProcess(Context::Background(), py);
  ASSERT_TRUE(r && r->exit_code == 0);
  EXPECT_EQ(r->out, "{b}\" 42\n");

  // Reopened: the same entries; the same id replaces its entry.
  std::shared_ptr<Ledger> again = OpenLedger(path, Logger());
  ASSERT_EQ(again->Entries().size(), 2u);
  EXPECT_EQ(again->Entries()[1].PID, 7);
  EXPECT_EQ(again->Entries()[0].Created, Entry("").Created);
  Held changed = Entry("{a}", 43);
  // Replacing keeps the position: {a} stays at index 0, now with pid 43, and no third entry
  // appears.
  ASSERT_FALSE(again->Add(changed));
  ASSERT_EQ(again->Entries().size(), 2u);
  EXPECT_EQ(again->Entries()[0].PID, 43);

  ASSERT_FALSE(again->Remove("{a}"));
  ASSERT_FALSE(again->Remove("{b}\""));
  EXPECT_EQ(Read(path), "[]");
}

TEST(Ledger, RemovingAnAbsentIdWritesNothing) {
  TempDir dir;
  const std::string path = dir.path() + "/vss-held.json";
  std::shared_ptr<Ledger> l = OpenLedger(path, Logger());
  // An unknown id is no error, and with nothing to change the file is not even created.
  ASSERT_FALSE(l->Remove("{x}"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Ledger, OpeningOddFiles) {
  struct Case {
    std::string name;
    std::string text;
    size_t entries;
    bool set_aside;
  };
  // Empty text and null count as an empty ledger. One bad field, such as a numeric id or an
  // unparsable time, condemns the whole file.
  const Case cases[] = {
      {"empty", "", 0, false},
      {"null", "null", 0, false},
      {"keys in any case, unknown keys", R"([{"ID": "{a}", "Volume": "C:", "extra": 1, "pid": 3}])", 1, false},
      {"garbage", "garbage", 0, true},
      {"wrong type", R"([{"id": 5}])", 0, true},
      {"bad created", R"([{"id": "{a}", "created": "yesterday"}])", 0, true},
      {"truncated", R"([{"id": "{a}", "vol)", 0, true},
      {"not an array", R"({"id": "{a}"})", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case keeps a file set aside earlier from satisfying a later check.
    TempDir dir;
    const std::string path = dir.path() + "/vss-held.json";
    { std::ofstream(path) << c.text; }
    auto capture = std::make_shared<CaptureHandler>();
    // The set-aside name ends in the Unix time, so the clock is fixed: 2024-01-02T03:04:05Z is
    // 1704164645.
    ScopedClock clock(ParseRFC3339("2024-01-02T03:04:05Z").value());
    std::shared_ptr<Ledger> l = OpenLedger(path, Logger(capture));
    EXPECT_EQ(l->Entries().size(), c.entries);
    const std::string moved = path + ".corrupt-1704164645";
    EXPECT_EQ(std::filesystem::exists(moved), c.set_aside);
    if (c.set_aside) {
      EXPECT_EQ(Read(moved), c.text);
      EXPECT_FALSE(std::filesystem::exists(path));
      EXPECT_NE(capture->Text().find("the shadow-copy ledger is corrupt, so it has been put aside"),
                std::string::npos);
    } else {
      EXPECT_EQ(capture->Text(), "");
    }
  }
}

// Reads and saves fail on a folder where the file goes, or a file where the
// folder goes.
TEST(Ledger, UnreadableAndUnsavable) {
  TempDir dir;
  const std::string path = dir.path() + "/vss-held.json";
  // A folder at the path defeats both reading and replacing, whichever user runs the test;
  // permission bits would not stop root.
  std::filesystem::create_directory(path);
  auto capture = std::make_shared<CaptureHandler>();
  std::shared_ptr<Ledger> l = OpenLedger(path, Logger(capture));
  EXPECT_TRUE(l->Entries().empty());
  EXPECT_NE(capture->Text().find("the shadow-copy ledger could not be read"), std::string::npos);
  Error err = l->Add(Entry("{a}"));
  EXPECT_TRUE(err.Message().starts_with("put the shadow-copy ledger in place at " + path + ": "))
      << err.Message();
  // The entry stays in memory although the save failed.
  EXPECT_EQ(l->Entries().size(), 1u);

  { std::ofstream(dir.path() + "/file") << "x"; }
  std::shared_ptr<Ledger> below = OpenLedger(dir.path() + "/file/sub/vss-held.json", Logger());
  Error mk = below->Add(Entry("{a}"));
  EXPECT_TRUE(mk.Message().starts_with("create " + dir.path() + "/file/sub for the shadow-copy ledger: "))
      << mk.Message();
  std::shared_ptr<Ledger> nameless = OpenLedger("", Logger());
  EXPECT_EQ(nameless->Add(Entry("{a}")).Message(), "the shadow-copy ledger has no path");
}

TEST(Ledger, PruneDeletesWhatItCanAndKeepsTheRest) {
  TempDir dir;
  const std::string path = dir.path() + "/vss-held.json";
  {
    std::shared_ptr<Ledger> l = OpenLedger(path, Logger());
    for (const char* id : {"{ok}", "{gone}", "{stuck}"}) ASSERT_FALSE(l->Add(Entry(id)));
  }
  std::vector<std::string> asked;
  // Records the order of the calls and gives one outcome per id. A wrapped ErrShadowGone counts as
  // removed, since the copy no longer exists; another error keeps the entry.
  auto del = [&](const std::string& id) -> Error {
    asked.push_back(id);
    if (id == "{gone}") return ErrShadowGone.Wrap("delete shadow");
    if (id == "{stuck}") return Error::New("busy");
    return {};
  };
  std::shared_ptr<Ledger> l = OpenLedger(path, Logger());
  Ledger::PruneResult r = l->Prune(del);
  EXPECT_EQ(asked, (std::vector<std::string>{"{ok}", "{gone}", "{stuck}"}));
  ASSERT_EQ(r.removed.size(), 2u);
  ASSERT_EQ(r.kept.size(), 1u);
  EXPECT_EQ(r.kept[0].ID, "{stuck}");
  EXPECT_EQ(OpenLedger(path, Logger())->Entries().size(), 1u);

  // Every deletion failing leaves the file as it was.
  const std::string before = Read(path);
  // Moving the time back an hour makes a rewrite visible even where file times are coarse. The
  // stamp is read back because the file system may round it.
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  auto stamp = std::filesystem::last_write_time(path);
  Ledger::PruneResult none = l->Prune([](const std::string&) { return Error::New("busy"); });
  EXPECT_TRUE(none.removed.empty());
  EXPECT_EQ(Read(path), before);
  EXPECT_EQ(std::filesystem::last_write_time(path), stamp);

  // Every deletion succeeding leaves an empty array.
  l->Prune([](const std::string&) { return Error(); });
  EXPECT_EQ(Read(path), "[]");
}

// A live process keeps only the copies made after it started; one that
// started later merely got the same id again, so its entries are left
// behind and deleted.
TEST(Ledger, PruneTellsTheLiveRunFromAReusedProcessId) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child waits to be killed, which gives a live process id other than the test's own. It
  // would leave by _exit so that the test program's exit handlers do not run twice.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // Kills and collects the child on the way out, also after a failed ASSERT, which returns from
  // the test early.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reap{child};
  TempDir dir;
  std::shared_ptr<Ledger> l = OpenLedger(dir.path() + "/vss-held.json", Logger());
  Held taken = Entry("{taken by the run}", child);
  // A minute ahead is clearly after the child's start, however coarsely the system reports it; the
  // hour back below is clearly before.
  taken.Created = Now() + std::chrono::minutes(1);
  Held left = Entry("{left before a restart}", child);
  left.Created = Now() - std::chrono::hours(1);
  // Entries under the caller's own process id are deleted even though that process is alive and
  // the entry is newer than its start.
  Held mine = Entry("{this process}", ::getpid());
  mine.Created = Now() + std::chrono::minutes(1);
  for (const Held& h : {taken, left, mine}) ASSERT_FALSE(l->Add(h));

  std::vector<std::string> asked;
  Ledger::PruneResult r = l->Prune([&](const std::string& id) {
    asked.push_back(id);
    return Error();
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"{left before a restart}", "{this process}"}));
  ASSERT_EQ(r.kept.size(), 1u);
  EXPECT_EQ(r.kept[0].ID, "{taken by the run}");
}

}  // namespace
}  // namespace vellbrim::vss
