/*
 * Checks the state's JSON form, its parser and the baseline lookup. The first tests work in memory
 * on the Golden state or on literal texts, with python3 as a second reader of the written bytes.
 * The ReadStateTest fixture instead starts a fake PBS server, stores snapshots through real backup
 * sessions and reads them back with ReadState. Because ReadState gives no error, those tests
 * capture the log to see why a snapshot was passed over.
 */
#include "agent/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "pbs/backup_writer.h"
#include "platform/process.h"
#include "testing/support/fake_pbs.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::agent {
namespace {

using ::testing::HasSubstr;

// The two disks complement each other: the first has no store id or generation, the second no RCT
// id or provenance, so the omission of empty members is covered both ways. The generation is the
// largest 64-bit unsigned value, which a signed or floating-point path would not keep.
constexpr char kGolden[] = R"({
  "source": "vm",
  "disks": {
    "drive-sata0.img.fidx": {
      "disk_key": "SCSI:0:0",
      "rct_id": "rctX:0a:0b:0c:0d:0e:00000002",
      "provenance": {
        "boot": "2026-03-01T09:15:00.0000000Z",
        "vmms": "2026-03-01T09:16:00.0000000Z",
        "vm_id": "5b1a1c2e-0a0b-4c4d-8e8f-101112131415",
        "vm_created": "2025-01-01T00:00:00.0000000Z",
        "disk_key": "SCSI:0:0",
        "chain": "c:\\vms\\os.vhdx"
      }
    },
    "drive-sata1.img.fidx": {
      "disk_key": "SCSI:0:1 <a&b>",
      "store_id": "s1",
      "generation": 18446744073709551615
    }
  },
  "runs": 7
})";

State Golden() {
  State s;
  s.Source = "vm";
  s.Runs = 7;
  DiskState os;
  os.DiskKey = "SCSI:0:0";
  os.RCTID = "rctX:0a:0b:0c:0d:0e:00000002";
  os.Provenance = {"2026-03-01T09:15:00.0000000Z", "2026-03-01T09:16:00.0000000Z",
                   "5b1a1c2e-0a0b-4c4d-8e8f-101112131415", "2025-01-01T00:00:00.0000000Z",
                   "SCSI:0:0", "c:\\vms\\os.vhdx", ""};
  DiskState data;
  data.DiskKey = "SCSI:0:1 <a&b>";
  data.StoreID = "s1";
  data.Generation = UINT64_MAX;
  // Inserted in reverse on purpose of the check: the golden text lists sata0 first, which comes
  // from the map's key order and not from insertion.
  s.Disks["drive-sata1.img.fidx"] = data;
  s.Disks["drive-sata0.img.fidx"] = os;
  return s;
}

TEST(State, GoldenBytesThatPythonReads) {
  std::string golden = kGolden;
  // The writer escapes <, > and & the way Go does.
  golden.replace(golden.find("<a&b>"), 5, "\\u003ca\\u0026b\\u003e");
  const std::string got = Golden().JSON();
  EXPECT_EQ(got, golden);

  testsupport::TempDir dir;
  std::string path = dir.Write("state.json", got);
  // An independent JSON reader must turn the escapes back into <a&b>. The test needs a python3
  // that can be started by that name.
  platform::ProcessOptions py;
  py.program = "python3";
  py.args = {"-c",
             "import json,sys; d=json.load(open(sys.argv[1])); "
             "print(d['runs'], sorted(d['disks']), d['disks']['drive-sata1.img.fidx']['disk_key'])",
             path};
  auto run = platform::RunProcess(Context::Background(), py);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->out, "7 ['drive-sata0.img.fidx', 'drive-sata1.img.fidx'] SCSI:0:1 <a&b>\n");

  // And back.
  auto back = parseState(got);
  ASSERT_TRUE(back) << back.error().Message();
  // Writing the parsed state again and comparing the text covers all the written members at once,
  // without field-by-field checks.
  EXPECT_EQ(back->JSON(), got);

  // A state without runs and disks leaves both out but keeps "disks".
  EXPECT_EQ(State{}.JSON(), "{\n  \"disks\": {}\n}");
}

TEST(State, ParseIsLenientWhereGoIsAndStrictOnKinds) {
  struct Case {
    const char* text;
    int64_t runs;
    std::string err;  // part of the message
  };
  // An empty err marks a row that must parse, and runs is compared only there. The first row
  // combines three lenient cases: keys in another letter case, a negative count that reads as 0
  // and an unknown key. In the failing rows, the "disks a:" prefix is what parseState adds to an
  // error from readDisk.
  const Case cases[] = {
      {R"({"RUNS": -5, "Disks": {"a": {"Disk_Key": "x"}}, "other": [1]})", 0, ""},
      {R"({"runs": 9223372036854775807, "disks": {"a": null}})", INT64_MAX, ""},
      {R"({"runs": "3"})", 0, "\"runs\": json: cannot read string"},
      {R"({"runs": 1.5})", 0, "\"runs\": json: cannot read number 1.5"},
      {R"({"disks": []})", 0, "disks: expected an object"},
      {R"({"disks": {"a": {"rct_id": 5}}})", 0, "disks a: read member \"rct_id\""},
      {R"({"disks": {"a": {"provenance": {"boot": true}}}})", 0, "disks a: read member \"boot\""},
      {R"({"disks": {"a": {"generation": -1}}})", 0, "disks a: read member \"generation\""},
      {"[1]", 0, "expected an object"},
      {"{\"disks\": ", 0, "line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parseState(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(s->Runs, c.runs);
    } else {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().Message(), HasSubstr(c.err));
    }
  }
  // The table compares only run counts, so this shows that a member spelled in another case really
  // delivers its value.
  auto s = parseState(R"({"disks": {"a": {"Disk_Key": "x"}}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Disks.at("a").DiskKey, "x");
}

TEST(State, BaselineLookup) {
  std::optional<State> none;
  EXPECT_EQ(Disk(none, "drive-sata0.img.fidx"), nullptr);
  EXPECT_EQ(RCTID(none, "drive-sata0.img.fidx", "SCSI:0:0"), "");
  EXPECT_EQ(nextRuns(none), 1);

  std::optional<State> s = Golden();
  // The recorded key is upper case, so this match depends on a comparison that ignores case.
  EXPECT_EQ(RCTID(s, "drive-sata0.img.fidx", "scsi:0:0"), "rctX:0a:0b:0c:0d:0e:00000002");
  EXPECT_EQ(RCTID(s, "drive-sata0.img.fidx", "SCSI:1:0"), "");  // moved to another slot
  EXPECT_EQ(RCTID(s, "drive-sata9.img.fidx", "SCSI:0:0"), "");  // unknown archive
  // Two empty keys are equal as text but must not match, or a disk of unknown attachment would get
  // a baseline.
  s->Disks["drive-sata0.img.fidx"].DiskKey = "";
  EXPECT_EQ(RCTID(s, "drive-sata0.img.fidx", ""), "");  // no key, no trust
  // Disk looks up by archive name alone; the key comparison belongs to RCTID.
  ASSERT_NE(Disk(s, "drive-sata1.img.fidx"), nullptr);
  EXPECT_EQ(Disk(s, "drive-sata1.img.fidx")->StoreID, "s1");
  EXPECT_EQ(nextRuns(s), 8);
  s->Runs = INT64_MAX;
  EXPECT_EQ(nextRuns(s), INT64_MAX);
}

// The fake server is declared before the client that connects to it, so it is started first and
// destroyed last.
class ReadStateTest : public ::testing::Test {
 protected:
  ReadStateTest() : fake_(testsupport::StartFake()) {
    auto c = pbs::NewClient(fake_->ClientConfig());
    EXPECT_TRUE(c) << c.error().Message();
    client_.emplace(std::move(*c));
  }

  // A finished snapshot of group vm/web01 at t with the given blobs.
  void Snapshot(int64_t t, const std::vector<std::pair<std::string, std::string>>& blobs) {
    auto w = pbs::StartBackup(*client_, Context::Background(), "vm", "web01",
                              Clock::from_time_t(t));
    ASSERT_TRUE(w) << w.error().Message();
    for (const auto& [name, data] : blobs) {
      // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the
      // upload succeeded.
      ASSERT_FALSE((*w)->UploadBlob(Context::Background(), name, data));
    }
    ASSERT_FALSE((*w)->Finish(Context::Background()));
  }

  // The handler is shared with the logger, so its text can still be read after ReadState returns.
  // Tests that don't need the log pass nothing.
  std::optional<State> Read(std::string* log_text = nullptr) {
    auto capture = std::make_shared<CaptureHandler>();
    std::optional<State> s =
        ReadState(Context::Background(), *client_, "vm", "web01", Logger(capture));
    if (log_text) *log_text = capture->Text();
    return s;
  }

  std::unique_ptr<pbsfake::Fake> fake_;
  std::optional<pbs::Client> client_;
};

// Stores four snapshots, of which only the oldest, at 1000, has a usable state. Going back from
// 4000, the search meets a missing blob, a broken document and an empty disk list before it gets
// there.
TEST_F(ReadStateTest, NewestUsableStateWins) {
  std::string log;
  EXPECT_FALSE(Read(&log));  // no snapshots at all

  State older;
  older.Source = "vm";
  older.Runs = 4;
  // The lower-case key is matched against "SCSI:0:0" below, after a full trip through the server.
  older.Disks["drive-sata0.img.fidx"] = {"scsi:0:0", "rctX:a:b:c:00000001", "", 0, {}};
  {
    auto w = pbs::StartBackup(*client_, Context::Background(), "vm", "web01",
                              Clock::from_time_t(1000));
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_FALSE(older.Upload(Context::Background(), **w));
    ASSERT_FALSE((*w)->Finish(Context::Background()));
  }
  // This state is newer and parses without error. Were it accepted, Runs would be 9 and not 4.
  Snapshot(2000, {{kStateBlob, R"({"source": "vm", "disks": {}, "runs": 9})"}});
  Snapshot(3000, {{kStateBlob, "{\"disks\": {\"drive-sata0.img.fidx\": {\"rct_id\": \xff"}});
  Snapshot(4000, {{"hyperv-vm.json.blob", "{}"}});  // taken with rct off

  std::optional<State> s = Read(&log);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Runs, 4);
  EXPECT_EQ(nextRuns(s), 5);
  EXPECT_EQ(RCTID(s, "drive-sata0.img.fidx", "SCSI:0:0"), "rctX:a:b:c:00000001");
  EXPECT_THAT(log, HasSubstr("snapshot has no usable state blob\" backup_time=4000"));
  EXPECT_THAT(log, HasSubstr("backup_time=3000 reason=\"parse vellbrim-state.json.blob: line 1"));
  EXPECT_THAT(log, HasSubstr("backup_time=2000 reason=\"vellbrim-state.json.blob lists no disks\""));
  // The snapshot that is used leaves no rejection message.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("backup_time=1000")));

  // Called directly, readStateAt returns as an error the reason that ReadState only logs.
  auto one = readStateAt(Context::Background(), *client_, {"vm", "web01", 2000}, Logger());
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(), "vellbrim-state.json.blob lists no disks");
}

TEST_F(ReadStateTest, UnlistableGroupHasNoBaseline) {
  // The group is empty as well, so a missing state alone would prove nothing; the warning shows
  // that the listing itself failed.
  fake_->faults().RefuseNext("snapshots", 1, 500, "datastore offline");
  std::string log;
  EXPECT_FALSE(Read(&log));
  EXPECT_THAT(log, HasSubstr("could not list snapshots, so there is no change-tracking baseline"));
}

}  // namespace
}  // namespace vellbrim::agent
