/*
 * Exercises the registry against real files in a temporary folder: the exact bytes written, what
 * reading tolerates or rejects, how rows are updated, and what remains after a failed or
 * interrupted save. Most cases build rows with Row, change the file through Record, Forget or
 * MarkFailed, and then read it back with MustLoad or compare the raw text. An Error tests true
 * when it holds a failure, so ASSERT_FALSE around a call means that the call must succeed. Decide,
 * Deltas and DeletedVMEntries are not exercised here.
 */
#include "checkpoint/registry.h"

#include <dirent.h>
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/files.h"
#include "core/gotext.h"
#include "platform/volumes.h"
#include "testing/support/crash.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::checkpoint {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::ReadText;
using testsupport::TempDir;

// A malformed literal fails the test and yields the zero time, so the caller never reads an empty
// result.
Clock::time_point T(std::string_view s) {
  auto t = ParseRFC3339(s);
  EXPECT_TRUE(t.has_value()) << s;
  return t.value_or(Clock::time_point{});
}

// Rows differ only in id and pid unless a test changes more, so a mismatch points at the field
// under test.
Owner Row(std::string id, int64_t pid = 7) {
  return {.VMID = "vm-1",
          .VM = "web",
          .InstanceID = std::move(id),
          .Created = T("2024-05-01T04:07:08Z"),
          .PID = pid};
}

std::vector<std::string> Ids(const std::vector<Owner>& owners) {
  std::vector<std::string> out;
  for (const Owner& o : owners) out.push_back(o.InstanceID);
  return out;
}

std::vector<Owner> MustLoad(const std::string& path) {
  auto owners = Load(path);
  // The message after << is evaluated only when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(owners.has_value()) << owners.error().Message();
  return owners.value_or(std::vector<Owner>{});
}

// Names in dir other than "." and "..".
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened looks empty, which the callers notice because they expect
  // exactly one name.
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order, so the names are sorted to make the comparison stable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RegistryTest, Bytes) {
  TempDir dir;
  // Neither folder exists yet, so the first Save has to create both.
  std::string path = Path(dir / "data/nested");
  EXPECT_EQ(path, dir.path() + "/data/nested/checkpoints.json");
  EXPECT_EQ(Path("C:\\ProgramData\\vellbrim"), "C:\\ProgramData\\vellbrim\\checkpoints.json");

  ASSERT_FALSE(Save(path, {}));
  EXPECT_EQ(ReadText(path), "[]");

  Checkpoint cp{.VMID = "vm-1", .InstanceID = "Microsoft:6B1C", .Kind = KindRecovery};
  // The time is given at +02:00 and must be written in UTC: 06:07:08.120 becomes 04:07:08.12Z,
  // with the trailing zero dropped. The empty WMI path, attempts and last error must not appear in
  // the text at all.
  Owner o = OwnerFor("vm-1", "web", cp, 4242, T("2024-05-01T06:07:08.120+02:00"));
  ASSERT_FALSE(Save(path, {o}));
  EXPECT_EQ(ReadText(path), R"([
  {
    "vm_id": "vm-1",
    "vm": "web",
    "instance_id": "Microsoft:6B1C",
    "created": "2024-05-01T04:07:08.12Z",
    "pid": 4242
  }
])");
  o.WMIPath = "\\\\HOST\\root\\virtualization\\v2:Msvm_VirtualSystemSettingData.InstanceID=\"x\"";
  o.Attempts = 2;
  o.LastError = "<busy>";
  ASSERT_FALSE(Save(path, {o}));
  std::vector<Owner> back = MustLoad(path);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].WMIPath, o.WMIPath);
  EXPECT_EQ(back[0].Created, o.Created);
  EXPECT_EQ(back[0].Attempts, 2);
  EXPECT_EQ(back[0].LastError, "<busy>");
  EXPECT_THAT(ReadText(path), HasSubstr(R"("last_error": "\u003cbusy\u003e")"));
}

// Member names match in any case, unknown members are ignored, and entries that are null or lack a
// usable id are dropped without an error.
TEST(RegistryTest, LenientReading) {
  TempDir dir;
  for (const char* text : {"", " \n\t ", "null"}) {
    EXPECT_THAT(MustLoad(dir.Write("c.json", text)), IsEmpty()) << Quote(text);
  }
  EXPECT_THAT(MustLoad(dir / "missing.json"), IsEmpty());
  // A leftover temporary file beside the registry must not affect the load.
  dir.Write(".checkpoints-123.tmp", "garbage");
  // The raw string is interrupted because "\xff" is an escape only in an ordinary literal. That
  // byte is not valid UTF-8 and must come back as U+FFFD.
  std::string path = dir.Write("checkpoints.json", R"([
    {"VM_ID": "vm-1", "Instance_Id": "A", "created": "2024-05-01T06:07:08.5+02:00", "extra": {"x": 1}},
    {"instance_id": "  ", "vm": "blank id"},
    {"vm": "no id"},
    null,
    {"instance_id": "B", "vm": "w)"
                                                   "\xff"
                                                   R"(x"}
  ])");
  std::vector<Owner> owners = MustLoad(path);
  EXPECT_THAT(Ids(owners), ElementsAre("A", "B"));
  EXPECT_EQ(owners[0].VMID, "vm-1");
  EXPECT_EQ(owners[0].Created, T("2024-05-01T04:07:08.5Z"));
  EXPECT_EQ(owners[1].VM, "w\uFFFDx");
}

TEST(RegistryTest, DamagedRegistryFailsAndIsNeverRewritten) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* cause;
  } cases[] = {
      {"[{", "line 1"},
      {R"({"instance_id": "A"})", "expected an array, found object"},
      {R"([{"instance_id": "A", "pid": "7"}])", "pid"},
      {R"([{"instance_id": "A", "created": "yesterday"}])", "created \"yesterday\""},
      {R"([7])", "expected an object, found number"},
  };
  for (const Case& c : cases) {
    std::string path = dir.Write("checkpoints.json", c.text);
    auto got = Load(path);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_THAT(got.error().Message(), HasSubstr("checkpoint registry " + path + ": ")) << c.text;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.cause)) << c.text;
    // Record hands on the error of its load unchanged, so both messages must be equal.
    EXPECT_EQ(Record(path, Row("A")).Message(), got.error().Message());
    EXPECT_TRUE(Forget(path, "A"));
    EXPECT_TRUE(MarkFailed(path, "A", Error::New("x")));
    // All three changes were refused, so the damaged text is still there byte for byte for someone
    // to repair.
    EXPECT_EQ(ReadText(path), c.text);
  }
  // A folder in the registry's place cannot be read.
  std::string folder = dir / "sub/checkpoints.json";
  // This creates a folder under the registry's own name, so reading fails for a reason other than
  // a missing file and must not pass as an empty registry.
  ASSERT_FALSE(MakeDirs(folder, 0755));
  auto got = Load(folder);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("read checkpoint registry " + folder + ": "));
  EXPECT_TRUE(Record(folder, Row("A")));
}

TEST(RegistryTest, RecordForgetAndMarkFailed) {
  TempDir dir;
  std::string path = Path(dir.path());
  ASSERT_FALSE(Record(path, Row("ABC", 1)));
  ASSERT_FALSE(Record(path, Row("other", 1)));
  // The row was recorded as "ABC"; finding it as "abc" shows that case is ignored.
  ASSERT_FALSE(MarkFailed(path, "abc", Error::New("in use")));

  Owner again = Row("abc", 2);
  again.Created = T("2024-06-01T00:00:00Z");
  again.Attempts = 9;  // ignored for an existing row
  again.LastError = "ignored";
  ASSERT_FALSE(Record(path, again));
  std::vector<Owner> owners = MustLoad(path);
  // The row takes the new spelling of its id and keeps its place ahead of "other".
  EXPECT_THAT(Ids(owners), ElementsAre("abc", "other"));
  EXPECT_EQ(owners[0].Created, again.Created);
  EXPECT_EQ(owners[0].PID, 2);
  EXPECT_EQ(owners[0].Attempts, 1);
  EXPECT_EQ(owners[0].LastError, "in use");

  // A new row keeps what it was given.
  Owner fresh = Row("new");
  fresh.Attempts = 3;
  ASSERT_FALSE(Record(path, fresh));
  EXPECT_EQ(MustLoad(path).back().Attempts, 3);

  // Unknown ids change no byte.
  std::string before = ReadText(path);
  ASSERT_FALSE(Forget(path, "nope"));
  ASSERT_FALSE(MarkFailed(path, "nope", Error::New("x")));
  // Ids are compared without trimming, so the leading space makes this an unknown id.
  ASSERT_FALSE(Forget(path, " abc"));
  EXPECT_EQ(ReadText(path), before);

  // An absent cause keeps the last text.
  ASSERT_FALSE(MarkFailed(path, "ABC", Error{}));
  owners = MustLoad(path);
  EXPECT_EQ(owners[0].Attempts, 2);
  EXPECT_EQ(owners[0].LastError, "in use");

  ASSERT_FALSE(Forget(path, "OTHER"));
  EXPECT_THAT(Ids(MustLoad(path)), ElementsAre("abc", "new"));
}

TEST(RegistryTest, CaseTwinsFirstRowWins) {
  TempDir dir;
  // The file is written by hand because Record would merge the two ids into one row.
  std::string path = dir.Write(
      "checkpoints.json", R"([{"instance_id": "x", "pid": 1}, {"instance_id": "X", "pid": 2}])");
  ASSERT_FALSE(MarkFailed(path, "X", Error::New("e")));
  std::vector<Owner> owners = MustLoad(path);
  EXPECT_EQ(owners[0].Attempts, 1);
  EXPECT_EQ(owners[1].Attempts, 0);
  // The ids are equal apart from case, so the address is compared to prove which row was found.
  EXPECT_EQ(Find(owners, "X"), &owners[0]);
  EXPECT_EQ(Find(owners, ""), nullptr);
  ASSERT_FALSE(Forget(path, "X"));
  owners = MustLoad(path);
  // Forget dropped only the first twin; pid 2 identifies the one that remains.
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].PID, 2);
}

TEST(RegistryTest, LastErrorIsCutAtFourHundredBytes) {
  TempDir dir;
  std::string path = Path(dir.path());
  struct Case {
    std::string cause;
    std::string stored;
  } cases[] = {
      {std::string(400, 'a'), std::string(400, 'a')},
      {std::string(401, 'a'), std::string(400, 'a') + "..."},
      // "é" takes bytes 400 and 401: the cut goes back before it.
      {std::string(399, 'a') + "\u00e9" + "zz", std::string(399, 'a') + "..."},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(Record(path, Row("A")));
    ASSERT_FALSE(MarkFailed(path, "A", Error::New(c.cause)));
    std::vector<Owner> owners = MustLoad(path);
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(owners[0].LastError, c.stored);
    // The closing quote in the expected text pins the end of the stored value, so an uncut
    // remainder would be noticed.
    EXPECT_THAT(ReadText(path), HasSubstr("\"last_error\": \"" + c.stored + "\""));
    // Removing the row gives the next case a fresh one; Record would otherwise carry over the old
    // LastError.
    ASSERT_FALSE(Forget(path, "A"));
  }
}

TEST(RegistryTest, ConcurrentRecordsAreAllKept) {
  TempDir dir;
  std::string path = Path(dir.path());
  // Each thread uses its own prefix, giving a0 to a49 and b0 to b49. If one load and save could
  // slip between another's, rows would be lost and the count would fall below 100.
  auto record = [&](char prefix) {
    for (int i = 0; i < 50; ++i) {
      EXPECT_FALSE(Record(path, Row(std::string(1, prefix) + std::to_string(i))));
    }
  };
  {
    // Both threads are joined at the end of this block, so the file is read only after the last
    // save.
    std::jthread a(record, 'a');
    std::jthread b(record, 'b');
  }
  EXPECT_EQ(MustLoad(path).size(), 100u);
  EXPECT_THAT(Entries(dir.path()), ElementsAre("checkpoints.json"));
}

TEST(RegistryTest, FailedSaveKeepsTheOldFile) {
  TempDir dir;
  std::string path = Path(dir.path());
  ASSERT_FALSE(Record(path, Row("A")));
  std::string before = ReadText(path);
  // These points lie before or at the rename, so an error at any of them must leave the old bytes
  // and no temporary file. The folder flush is not among them, because the new rows are already
  // published by then.
  for (const char* point : {"WriteFileAtomic/write", "WriteFileAtomic/flush",
                            "WriteFileAtomic/close", "WriteFileAtomic/rename"}) {
    testsupport::FailAt fail(point, EIO);
    EXPECT_TRUE(Record(path, Row("B"))) << point;
    EXPECT_EQ(ReadText(path), before) << point;
    EXPECT_THAT(Entries(dir.path()), ElementsAre("checkpoints.json")) << point;
  }
}

TEST(RegistryTest, CrashLeavesOldOrNewRegistry) {
  TempDir dir;
  std::string path = Path(dir.path());
  ASSERT_FALSE(Record(path, Row("A")));
  std::string before = ReadText(path);
  for (const char* point :
       {"WriteFileAtomic/write", "WriteFileAtomic/flush", "WriteFileAtomic/close",
        "WriteFileAtomic/rename", "WriteFileAtomic/flush-folder"}) {
    ASSERT_FALSE(testsupport::CrashAt(point, [&] { return Record(path, Row("B")); })) << point;
    std::vector<Owner> owners = MustLoad(path);
    // By the time the folder is flushed the rename has happened, so the new row is visible; a
    // crash at any earlier point must leave the old text. Leftover temporary files are not
    // checked, as a crashed process cannot clean up.
    if (std::string_view(point) == "WriteFileAtomic/flush-folder") {
      EXPECT_THAT(Ids(owners), ElementsAre("A", "B")) << point;
      ASSERT_FALSE(Forget(path, "B"));
    } else {
      EXPECT_EQ(ReadText(path), before) << point;
    }
  }
}

TEST(RegistryTest, WindowsFormPathGoesThroughTheVolumeMap) {
  TempDir dir;
  platform::VolumeMap map;
  // Drive D: is mapped to the temporary folder, so the Windows path and the host path used below
  // must lead to the same file.
  ASSERT_FALSE(map.Put({.volume = "D:", .path = dir.path(), .filesystem = "NTFS"}));
  platform::ScopedVolumeMap scoped(map);
  std::string path = Path("D:\\ProgramData\\vellbrim");
  ASSERT_FALSE(Record(path, Row("A")));
  EXPECT_THAT(Ids(MustLoad(dir / "ProgramData/vellbrim/checkpoints.json")), ElementsAre("A"));
  EXPECT_THAT(Ids(MustLoad(path)), ElementsAre("A"));
}

}  // namespace
}  // namespace vellbrim::checkpoint
