#include "vdisk/disk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/little_endian.h"
#include "core/files.h"
#include "core/syserror.h"
#include "platform/winerror.h"
#include "testing/support/data.h"
#include "vdisk/recorder_test.h"

namespace vellbrim::vdisk {
namespace {

using ::testing::ElementsAre;

using testsupport::Bytes;

constexpr uint64_t kMiB = 1 << 20;

// Takes a host path, as given by Host, and not the "D:\" form that the disk functions use.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Reads from position 0, so size must not go past the end of the disk: that would fail the
// expectation with ErrEndOfData and leave zeros in the rest of the string.
std::string ReadAll(Disk& d, uint64_t size) {
  std::string out(size, '\0');
  ReadAtResult r = d.ReadAt({reinterpret_cast<uint8_t*>(out.data()), out.size()}, 0);
  EXPECT_FALSE(r.err) << r.err.Message();
  return out;
}

TEST_F(VdiskTest, CreateRefusesSizesOffTheSectorAndMakesNoFile) {
  Result<std::unique_ptr<Disk>> d = Create("D:\\a.vhdx", 1000);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "size 1000 is not a multiple of 512");
  EXPECT_FALSE(Exists(Host("a.vhdx")));
  // 1000 leaves a remainder of 488 after one sector of 512, and the refusal comes before any API
  // call.
  EXPECT_TRUE(api_->Calls().empty());
}

TEST_F(VdiskTest, ReadNeedsAnAttachedDiskAndCloseIsIdempotent) {
  Result<std::unique_ptr<Disk>> d = Create("D:\\a.vhdx", 4 * kMiB);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  uint8_t buf[512];
  EXPECT_EQ((*d)->ReadAt(buf, 0).err.Message(), "disk not attached");
  EXPECT_EQ((*d)->WriteAt(buf, 0).Message(), "disk not attached");
  // Never attached: only the handle is closed.
  EXPECT_FALSE((*d)->Close());
  EXPECT_FALSE((*d)->Close());
  // The refused read and write and the second Close reached the API with no call at all.
  EXPECT_THAT(api_->Calls(), ElementsAre("CreateVirtualDisk", "CloseHandle"));
  EXPECT_EQ((*d)->ReadAt(buf, 0).err.Message(), "disk not attached");
}

TEST_F(VdiskTest, AttachFlagsFollowTheOpenMode) {
  {
    // The path goes through "vm\.." and names the same file that is opened below as "D:\a.vhdx".
    Result<AttachedDisk> c = CreateAttached("D:\\vm\\..\\a.vhdx", 4 * kMiB);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    EXPECT_TRUE(api_->real.IsOffline(u"\\\\.\\PhysicalDrive1"));
    EXPECT_FALSE(c->finish(true));
  }
  // The access 0xc0000000 is generic read 0x80000000 with generic write 0x40000000. The order at
  // the end matters: the device is closed, then the disk detached, then the file handle closed.
  EXPECT_THAT(api_->Calls(),
              ElementsAre("CreateVirtualDisk", "AttachVirtualDisk flags=2",
                          "GetVirtualDiskPhysicalPath",
                          "CreateFile \\\\.\\PhysicalDrive1 access=0xc0000000",
                          "DeviceIoControl 0x7c0f4", "CloseHandle", "DetachVirtualDisk",
                          "CloseHandle"));

  Recorder& rec = *api_;
  // The recorder keeps growing, so the number of calls so far marks where the calls of the second
  // disk begin.
  size_t before = rec.Calls().size();
  Result<std::unique_ptr<Disk>> d = Open("D:\\a.vhdx", true);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  ASSERT_FALSE((*d)->Attach());
  std::vector<std::string> calls = rec.Calls();
  // Against the writable case the flags gain the read-only bit, 2 becoming 3, the access has lost
  // its write bit, and no control code follows because a read-only disk is not set offline.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + static_cast<ptrdiff_t>(before), calls.end()),
              ElementsAre("OpenVirtualDisk", "AttachVirtualDisk flags=3",
                          "GetVirtualDiskPhysicalPath",
                          "CreateFile \\\\.\\PhysicalDrive2 access=0x80000000"));
  // The read-only device refuses writes.
  std::string data(512, 'x');
  // WriteAt itself doesn't look at the open mode; the refusal comes from the device and keeps its
  // code.
  Error refused = (*d)->WriteAt(Bytes(data), 0);
  const platform::WinError* w = As<platform::WinError>(refused);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Code, platform::kErrorAccessDenied);
  EXPECT_FALSE((*d)->Close());
}

TEST_F(VdiskTest, OperationErrorsNameTheCallAndKeepTheCode) {
  ASSERT_EQ(mkdir(Host("vm").c_str(), 0755), 0);
  // The sidecar makes OpenVirtualDisk return 5. No disk file is written beside it, so the scripted
  // code takes precedence over the missing file.
  dir_.Write("vm/a.vhdx.vbstate", R"({"script": {"codes": {"OpenVirtualDisk": 5}}})");
  Result<std::unique_ptr<Disk>> d = Open("D:\\vm\\a.vhdx", true);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "OpenVirtualDisk D:\\vm\\a.vhdx: Access is denied.");
  const platform::WinError* w = As<platform::WinError>(d.error());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Code, 5u);

  struct Case {
    std::string path;
    bool info_only;
    std::string message;
  };
  dir_.Write("bad.vhdx", std::string(4096, 'r'));
  dir_.Write("bad.vhdx.vbstate", "{not json");
  // The last path needs its explicit length of 11, because a string built from the literal alone
  // would end at the zero character. Its message names the conversion and no API function, since
  // the path is refused before a call.
  const Case cases[] = {
      {"E:\\a.vhdx", false,
       "OpenVirtualDisk E:\\a.vhdx: The system cannot find the path specified."},
      {"D:\\none.vhdx", true,
       "OpenVirtualDisk(info) D:\\none.vhdx: The system cannot find the file specified."},
      {"D:\\bad.vhdx", false,
       "OpenVirtualDisk D:\\bad.vhdx: The file or directory is corrupted and unreadable."},
      {std::string("D:\\a\0b.vhdx", 11), false,
       "convert \"D:\\\\a\\x00b.vhdx\" to UTF-16: invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::unique_ptr<Disk>> r = c.info_only ? OpenInfoOnly(c.path) : Open(c.path, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST_F(VdiskTest, UnloadableLibraryIsAnOperationError) {
  // A library that can't be loaded shows up as the result code of the first call, so callers need
  // no separate handling for it.
  api_->real.SetUnavailable(true);
  Result<std::unique_ptr<Disk>> d = Create("D:\\a.vhdx", 4 * kMiB);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(),
            "CreateVirtualDisk D:\\a.vhdx: The specified module could not be found.");
  EXPECT_FALSE(Exists(Host("a.vhdx")));
}

TEST_F(VdiskTest, SizeChangeTrackingAndChangesSinceAnOldId) {
  // The extra sector makes the size a multiple of 512 but not of a megabyte, so a rounded size
  // would be noticed.
  const uint64_t size = 64 * kMiB + 512;
  {
    Result<AttachedDisk> c = CreateAttached("D:\\a.vhdx", size);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    EXPECT_FALSE(c->finish(true));
  }
  Result<std::unique_ptr<Disk>> info = OpenInfoOnly("D:\\a.vhdx");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ((*info)->VirtualSize().value(), size);
  Result<ChangeTrackingState> first = (*info)->ChangeTracking();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->enabled);
  EXPECT_THAT(first->mostRecentID, ::testing::StartsWith("rctX:"));
  EXPECT_FALSE((*info)->Close());

  {
    Result<std::unique_ptr<Disk>> d = Open("D:\\a.vhdx", false);
    ASSERT_TRUE(d.has_value());
    ASSERT_FALSE((*d)->Attach());
    std::string data = testsupport::RandomBytes(8192, 3);
    // Three writes make two ranges: 8192 bytes at 4096, and two adjacent pieces of 8192 at 40 MiB
    // that come back as one of 16384.
    ASSERT_FALSE((*d)->WriteAt(Bytes(data), 4096));
    ASSERT_FALSE((*d)->WriteAt(Bytes(data), 40 * kMiB));
    ASSERT_FALSE((*d)->WriteAt(Bytes(data), 40 * kMiB + 8192));
    EXPECT_FALSE((*d)->Close());
  }
  // Starts a new tracking id after the writes. Changes asked for since the first id include them,
  // and those since the new id are empty.
  Result<std::string> next = platform::StandInVirtDisk::NewRctId("D:\\a.vhdx");
  ASSERT_TRUE(next.has_value());
  Result<std::unique_ptr<Disk>> d = Open("D:\\a.vhdx", true);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->ChangeTracking()->mostRecentID, *next);
  Result<std::vector<Range>> since = (*d)->QueryChanges(first->mostRecentID, 0, size);
  ASSERT_TRUE(since.has_value()) << since.error().Message();
  EXPECT_THAT(*since, ElementsAre(Range{4096, 8192}, Range{40 * kMiB, 16384}));
  // The span clips the ranges; the new id has none.
  EXPECT_THAT((*d)->QueryChanges(first->mostRecentID, 8192, 40 * kMiB - 8192 + 512).value(),
              ElementsAre(Range{8192, 4096}, Range{40 * kMiB, 512}));
  EXPECT_TRUE((*d)->QueryChanges(*next, 0, size).value().empty());
}

// A disk with the given changed ranges under the id "old".
void WriteChanges(const std::string& host, uint64_t size,
                  const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                  const std::string& script = "") {
  // The image is nothing but zeros: the changed ranges are taken from the sidecar and have no
  // counterpart in the data.
  std::string raw(size, '\0');
  ASSERT_FALSE(WriteFileAtomic(host, raw, 0644));
  std::string list;
  // Builds the inner part of a JSON array, with a comma before all pairs but the first:
  // "[0,4096],[6291456,4096]".
  for (const auto& [o, l] : ranges) list += fmt::format("{}[{},{}]", list.empty() ? "" : ",", o, l);
  // Doubled braces are fmt's escape for single ones. A script, when given, is added as one more
  // member of the object.
  std::string doc = fmt::format(R"({{"enabled": true, "mostRecentId": "new",
      "changes": {{"old": [{}], "new": []}}{}}})",
                                list, script.empty() ? "" : ", \"script\": " + script);
  ASSERT_FALSE(WriteFileAtomic(host + ".vbstate", doc, 0644));
}

TEST_F(VdiskTest, QueryChangesCallsUntilTheSpanIsProcessed) {
  const uint64_t size = 8 * kMiB;
  std::vector<std::pair<uint64_t, uint64_t>> five_thousand;
  // The gaps of 512 bytes keep the ranges apart, and 5000 of them exceed the 4096 that fit into
  // one call. They end below 5 MiB, inside the 8 MiB image.
  for (uint64_t i = 0; i < 5000; i++) five_thousand.push_back({i * 1024, 512});
  WriteChanges(Host("many.img"), size, five_thousand);
  WriteChanges(Host("partial.img"), size, {{0, 4096}, {6 * kMiB, 4096}},
               R"({"processed": [1048576]})");
  WriteChanges(Host("stuck.img"), size, {{0, 4096}}, R"({"processed": [0]})");

  Result<std::unique_ptr<Disk>> many = Open("D:\\many.img", true);
  ASSERT_TRUE(many.has_value()) << many.error().Message();
  size_t before = api_->Calls().size();
  Result<std::vector<Range>> got = (*many)->QueryChanges("old", 0, size);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 5000u);
  for (uint64_t i = 0; i < 5000; i++) ASSERT_EQ((*got)[i], (Range{i * 1024, 512}));
  std::vector<std::string> calls = api_->Calls();
  // The second call starts at the end of the 4096th range, 4095 * 1024 + 512 = 4193792, and asks
  // for the remaining bytes of the span.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + static_cast<ptrdiff_t>(before), calls.end()),
              ElementsAre(fmt::format("QueryChangesVirtualDisk 0 {}", size),
                          fmt::format("QueryChangesVirtualDisk {} {}", 4095 * 1024 + 512,
                                      size - (4095 * 1024 + 512))));
  // Length 0 calls nothing.
  before = api_->Calls().size();
  EXPECT_TRUE((*many)->QueryChanges("old", 4096, 0).value().empty());
  EXPECT_EQ(api_->Calls().size(), before);

  Result<std::unique_ptr<Disk>> partial = Open("D:\\partial.img", true);
  ASSERT_TRUE(partial.has_value());
  before = api_->Calls().size();
  // The first call returns both ranges but reports 1 MiB as processed. The second starts at 1 MiB
  // and finds the range at 6 MiB again, so it appears twice: QueryChanges does not remove
  // duplicates.
  EXPECT_THAT((*partial)->QueryChanges("old", 0, size).value(),
              ElementsAre(Range{0, 4096}, Range{6 * kMiB, 4096}, Range{6 * kMiB, 4096}));
  calls = api_->Calls();
  EXPECT_THAT(std::vector<std::string>(calls.begin() + static_cast<ptrdiff_t>(before), calls.end()),
              ElementsAre(fmt::format("QueryChangesVirtualDisk 0 {}", size),
                          fmt::format("QueryChangesVirtualDisk {} {}", kMiB, size - kMiB)));

  Result<std::unique_ptr<Disk>> stuck = Open("D:\\stuck.img", true);
  ASSERT_TRUE(stuck.has_value());
  Result<std::vector<Range>> none = (*stuck)->QueryChanges("old", 0, size);
  // The whole query fails, even though the image has a changed range at its start: a partial list
  // could pass for a complete one.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "QueryChangesVirtualDisk made no progress");
}

TEST_F(VdiskTest, QueryChangesDistrustsThePlatformsCounts) {
  WriteChanges(Host("a.img"), kMiB, {});
  Result<std::unique_ptr<Disk>> d = Open("D:\\a.img", true);
  ASSERT_TRUE(d.has_value());

  // The progress of 512 is plausible, so the count alone has to cause the error. The array is left
  // unfilled, as its entries must not be read.
  api_->query = [](uint64_t, uint64_t, std::span<uint8_t>, uint32_t* count, uint64_t* processed) {
    *count = 5000;
    *processed = 512;
    return 0u;
  };
  Result<std::vector<Range>> r = (*d)->QueryChanges("old", 0, kMiB);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "QueryChangesVirtualDisk returned 5000 ranges for an array of 4096");

  // More processed than asked ends the query after one call.
  int calls = 0;
  // Reports 4096 bytes more than were asked for. Subtracted without a limit this would wrap the
  // remaining length to a huge number, and the hook would be called again.
  api_->query = [&](uint64_t, uint64_t length, std::span<uint8_t> ranges, uint32_t* count,
                    uint64_t* processed) {
    calls++;
    le::Store64(ranges.data(), 0);
    le::Store64(ranges.data() + 8, 512);
    *count = 1;
    *processed = length + 4096;
    return 0u;
  };
  // The range 0 to 512 lies before the requested offset of 512 and is still returned, because
  // ranges are not clipped.
  EXPECT_THAT((*d)->QueryChanges("old", 512, kMiB - 512).value(), ElementsAre(Range{0, 512}));
  EXPECT_EQ(calls, 1);
}

TEST_F(VdiskTest, ChangeTrackingIdWithoutTerminatorReadsToTheBufferEnd) {
  WriteChanges(Host("a.img"), kMiB, {});
  Result<std::unique_ptr<Disk>> d = Open("D:\\a.img", true);
  ASSERT_TRUE(d.has_value());
  api_->info = [](std::span<uint8_t> info) {
    le::Store32(info.data() + 8, 1);
    // Fills the id up to the last unit, leaving no zero to stop at.
    for (size_t at = 16; at < info.size(); at += 2) le::Store16(info.data() + at, u'x');
    return 0u;
  };
  Result<ChangeTrackingState> st = (*d)->ChangeTracking();
  ASSERT_TRUE(st.has_value());
  // The buffer has 1024 bytes and the id starts at 16, which leaves 504 units.
  EXPECT_EQ(st->mostRecentID, std::string((1024 - 16) / 2, 'x'));
}

TEST_F(VdiskTest, ReadPastTheEndReturnsTheBytesRead) {
  std::string data = testsupport::RandomBytes(8192, 4);
  dir_.Write("a.img", data);
  Result<std::unique_ptr<Disk>> d = Open("D:\\a.img", true);
  ASSERT_TRUE(d.has_value());
  ASSERT_FALSE((*d)->Attach());
  std::string buf(8192, '\0');
  // From 4096 just half of the 8192 bytes exist: the first read delivers them, and the next one
  // finds the end.
  ReadAtResult r = (*d)->ReadAt({reinterpret_cast<uint8_t*>(buf.data()), buf.size()}, 4096);
  EXPECT_EQ(r.n, 4096u);
  EXPECT_TRUE(Is(r.err, ErrEndOfData));
  EXPECT_EQ(buf.substr(0, 4096), data.substr(4096));
}

TEST_F(VdiskTest, ParallelWritersFillACreatedDisk) {
  const uint64_t chunk = 4 * kMiB;
  std::string source = testsupport::RandomBytes(8 * chunk, 5);
  ASSERT_EQ(mkdir(Host("r").c_str(), 0755), 0);
  Result<AttachedDisk> c = CreateAttached("D:\\r\\a.vhdx", source.size());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  std::vector<std::thread> workers;
  // Sized before the threads start, so the vector never moves and a worker writes to its own
  // element without a lock.
  std::vector<Error> errs(8);
  for (size_t i = 0; i < 8; i++) {
    // The index is captured by value because the loop goes on changing i while the thread runs.
    // The chunks are disjoint, as parallel calls to WriteAt require.
    workers.emplace_back([&, i] {
      errs[i] = c->disk->WriteAt(Bytes(source).subspan(i * chunk, chunk), i * chunk);
    });
  }
  // The workers use the disk by reference, so they must have ended before it is read back and
  // closed.
  for (auto& w : workers) w.join();
  for (const Error& e : errs) EXPECT_FALSE(e) << e.Message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 32 MiB.
  EXPECT_TRUE(ReadAll(*c->disk, source.size()) == source);
  EXPECT_FALSE(c->finish(true));
  EXPECT_TRUE(Exists(Host("r/a.vhdx")));

  Result<std::unique_ptr<Disk>> again = Open("D:\\r\\a.vhdx", true);
  ASSERT_TRUE(again.has_value());
  // A fresh read-only handle shows that the data reached the file and was not just held by the
  // first disk.
  ASSERT_FALSE((*again)->Attach());
  EXPECT_TRUE(ReadAll(**again, source.size()) == source);
}

TEST_F(VdiskTest, FinishWithoutSuccessDeletesTheDiskAndItsSidecar) {
  Result<AttachedDisk> c = CreateAttached("D:\\a.vhdx", 4 * kMiB);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_TRUE(Exists(Host("a.vhdx.vbstate")));
  EXPECT_FALSE(c->finish(false));
  EXPECT_FALSE(Exists(Host("a.vhdx")));
  EXPECT_FALSE(Exists(Host("a.vhdx.vbstate")));
}

TEST_F(VdiskTest, MoveTakesTheSidecarAndNeverReplaces) {
  Result<AttachedDisk> c = CreateAttached("D:\\a.vhdx", 4 * kMiB);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_FALSE(c->finish(true));
  dir_.Write("taken.vhdx", "keep");
  Error err = Move("D:\\a.vhdx", "D:\\taken.vhdx");
  ASSERT_NE(As<platform::WinError>(err), nullptr) << err.Message();
  // The taken name is refused by the API itself, so there is no gap between a check and the rename
  // in which another file could appear.
  EXPECT_EQ(As<platform::WinError>(err)->Code, platform::kErrorAlreadyExists);
  EXPECT_EQ(testsupport::ReadText(Host("taken.vhdx")), "keep");
  EXPECT_TRUE(Exists(Host("a.vhdx")));

  ASSERT_FALSE(Move("D:\\a.vhdx", "D:\\b.vhdx"));
  EXPECT_FALSE(Exists(Host("a.vhdx")));
  EXPECT_FALSE(Exists(Host("a.vhdx.vbstate")));
  EXPECT_TRUE(Exists(Host("b.vhdx.vbstate")));
  Result<std::unique_ptr<Disk>> moved = OpenInfoOnly("D:\\b.vhdx");
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  // The size is still known under the new name, so the moved file opens as the same disk.
  EXPECT_EQ(*(*moved)->VirtualSize(), 4 * kMiB);
}

TEST_F(VdiskTest, FailedAttachLeavesNoFile) {
  ASSERT_EQ(mkdir(Host("r").c_str(), 0755), 0);
  // Written before the disk exists: creating the disk keeps the script, so the attach that follows
  // returns 32.
  dir_.Write("r/a.vhdx.vbstate", R"({"script": {"codes": {"AttachVirtualDisk": 32}}})");
  Result<AttachedDisk> c = CreateAttached("D:\\r\\a.vhdx", 4 * kMiB);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(),
            "AttachVirtualDisk D:\\r\\a.vhdx: The process cannot access the file because it is "
            "being used by another process.");
  EXPECT_FALSE(Exists(Host("r/a.vhdx")));

  // Written anew for the second round, now with a failing deletion as well.
  dir_.Write("r/a.vhdx.vbstate",
             R"({"script": {"codes": {"AttachVirtualDisk": 32, "DeleteFile": 5}}})");
  c = CreateAttached("D:\\r\\a.vhdx", 4 * kMiB);
  ASSERT_FALSE(c.has_value());
  // The cause comes first and the failed clean-up follows on its own line, so the message tells
  // the user that a file was left over.
  EXPECT_EQ(c.error().Message(),
            "AttachVirtualDisk D:\\r\\a.vhdx: The process cannot access the file because it is "
            "being used by another process.\n"
            "remove the unattached file: DeleteFile D:\\r\\a.vhdx: Access is denied.");
  EXPECT_TRUE(Exists(Host("r/a.vhdx")));
}

}  // namespace
}  // namespace vellbrim::vdisk
