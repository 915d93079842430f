/*
 * Tests the journal, volume-path and planning functions without a real volume. ScriptedIo stands
 * in for the platform's volume I/O: it answers the journal query from fixed numbers, hands each
 * read to a function the test supplies, and logs positions, opened paths and closes. JournalTest
 * installs a fresh one for each test, so a test first opens the journal, then sets the read
 * script, then checks both the result and the log. The tests of pure functions use plain tables
 * and install no fake.
 */
#include "usn/journal.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/winerror.h"
#include "core/little_endian.h"
#include "usn/plan.h"

namespace vellbrim::usn {
namespace {

// Builds one 64-byte version-2 record: the fixed fields fill 60 bytes, the name takes 2 bytes at
// offset 60, and zeros pad the rest. Just the first character of name is used, widened to UTF-16LE
// by a zero byte, so it has to be ASCII.
std::string MakeRecord(int64_t usn, const std::string& name) {
  std::string r;
  le::Put(r, 64, 4);
  le::Put(r, 2, 2);
  le::Put(r, 0, 2);
  le::Put(r, 7, 8);
  le::Put(r, 5, 8);
  le::Put(r, static_cast<uint64_t>(usn), 8);
  le::Put(r, 0, 8);
  le::Put(r, ReasonFileCreate, 4);
  le::Put(r, 0, 8);
  le::Put(r, 0x20, 4);
  le::Put(r, 2, 2);
  le::Put(r, 60, 2);
  r += name.substr(0, 1) + std::string(1, '\0');
  r.resize(64, '\0');
  return r;
}

// The 8-byte position that heads each read answer. Alone it is an answer without records; tests
// append MakeRecord results to it.
std::string Next(int64_t next) {
  std::string b;
  le::Put(b, static_cast<uint64_t>(next), 8);
  return b;
}

// Answers the query with a fixed journal and each read with the next
// scripted answer; records every read's input.
class ScriptedIo : public platform::VolumeIo {
 public:
  using Read = std::function<Result<std::string>(int64_t from)>;

  Result<platform::Handle> OpenDevice(std::string_view path, uint32_t, uint32_t, uint32_t) override {
    opened.emplace_back(path);
    return 7;
  }
  Result<std::string> Control(platform::Handle, uint32_t code, std::string_view in, size_t out_size) override {
    if (code == fsctlQueryUSNJournal) {
      if (query_code != 0) return Fail(Error::Of(platform::WinError{query_code}));
      std::string out;
      // Seven 8-byte values make the full 56 bytes. The sixth, at offset 40, is the maximum size,
      // so cutting the answer to 47 bytes or fewer leaves it incomplete.
      for (uint64_t v : {uint64_t{0xABCD}, uint64_t{16}, uint64_t{4096}, uint64_t{16}, uint64_t{1} << 40,
                         uint64_t{1} << 25, uint64_t{1} << 20}) {
        le::Put(out, v, 8);
      }
      out.resize(query_bytes);
      return out;
    }
    // Any code other than the query must be a read, so these checks pin down the input layout for
    // every test that reads: the mask at offset 8 and the journal id from the query at offset 32.
    EXPECT_EQ(code, fsctlReadUSNJournal);
    EXPECT_EQ(out_size, readBufferSize);
    EXPECT_EQ(in.size(), 40u);
    EXPECT_EQ(le::U32(in, 8), Interesting);
    EXPECT_EQ(le::U64(in, 32), 0xABCDu);
    int64_t from = static_cast<int64_t>(le::U64(in, 0));
    // Logged before the script runs, so a script can tell which read it is serving from
    // reads.size(); the cancellation case relies on this.
    reads.push_back(from);
    return read(from);
  }
  Result<platform::Handle> OpenFileById(platform::Handle, std::string_view, uint32_t, uint32_t,
                                        uint32_t) override {
    return Fail(Error::New("not used"));
  }
  Result<platform::FinalPath> FinalPathName(platform::Handle, uint32_t, uint32_t) override {
    return Fail(Error::New("not used"));
  }
  Result<std::string> FileSystemName(std::string_view root) override {
    roots.emplace_back(root);
    return std::string("ReFS");
  }
  Error Close(platform::Handle) override {
    ++closed;
    return {};
  }

  size_t query_bytes = 56;
  uint32_t query_code = 0;
  // Must be set before the first ReadSince or Drain, since calling an empty std::function throws.
  Read read;
  std::vector<int64_t> reads;
  std::vector<std::string> opened;
  std::vector<std::string> roots;
  int closed = 0;
};

class JournalTest : public ::testing::Test {
 protected:
  // Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. After a
  // failed open the test gets an empty Journal and carries on with the failure recorded.
  Journal MustOpen() {
    Result<Journal> j = Open("e:\\some\\dir");
    EXPECT_TRUE(j) << j.error().Message();
    return j ? std::move(*j) : Journal();
  }
  std::shared_ptr<ScriptedIo> io_ = std::make_shared<ScriptedIo>();
  // Declared after io_ because members are initialised in order and this one takes io_ as its
  // argument.
  platform::ScopedVolumeIo scoped_{io_};
};

TEST_F(JournalTest, OpenQueriesTheDevice) {
  Journal j = MustOpen();
  EXPECT_EQ(io_->opened, std::vector<std::string>{"\\\\.\\E:"});
  EXPECT_EQ(j.State.ID, 0xABCDu);
  EXPECT_EQ(j.State.FirstUSN, 16);
  EXPECT_EQ(j.State.NextUSN, 4096);
  EXPECT_EQ(j.State.MaximumSize, uint64_t{1} << 25);
  EXPECT_FALSE(j.Close());
  EXPECT_EQ(io_->closed, 1);
  // A second Close succeeds without reaching the device again, so the count stays at 1.
  EXPECT_FALSE(j.Close());
  EXPECT_EQ(io_->closed, 1);

  // Two trailing backslashes, to show that all of them are removed and not just one.
  Result<Journal> p = OpenPath("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3\\\\");
  ASSERT_TRUE(p);
  EXPECT_EQ(io_->opened.back(), "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3");
}

TEST_F(JournalTest, QueryFailures) {
  struct Case {
    uint32_t code;
    size_t bytes;
    std::string err;  // empty: success
    uint64_t max_size;
  };
  // The sizes sit on both sides of each limit: 39 fails and 40 passes for the minimum, 47 reports
  // no maximum size and 48 does.
  const Case cases[] = {
      {1179, 56, "the volume change journal is not active", 0},
      {1178, 56, "the volume's change journal is being deleted", 0},
      {5, 56, "query the journal: Access is denied.", 0},
      {0, 39, "query the journal returned 39 bytes", 0},
      {0, 40, "", 0},
      {0, 47, "", 0},
      {0, 48, "", uint64_t{1} << 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err + " " + std::to_string(c.bytes));
    io_->query_code = c.code;
    io_->query_bytes = c.bytes;
    // Taken anew for each case, because a journal opened by an earlier successful case is closed
    // at the end of its iteration and raises the count too.
    int closed = io_->closed;
    Result<Journal> j = Open("E:");
    if (c.err.empty()) {
      ASSERT_TRUE(j) << j.error().Message();
      EXPECT_EQ(j->State.MaximumSize, c.max_size);
      continue;
    }
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().Message(), c.err);
    // A failed query must not leak the handle that was already opened.
    EXPECT_EQ(io_->closed, closed + 1);
  }
  io_->query_code = 1179;
  Result<Journal> j = Open("E:");
  ASSERT_FALSE(j);
  // Compares identity and not just text, since callers pick their next step by the sentinel.
  EXPECT_TRUE(j.error().SameAs(ErrNotActive));
  io_->query_code = 1178;
  j = Open("E:");
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().SameAs(ErrDeleteInProgress));
}

TEST_F(JournalTest, ReadSinceShortAnswers) {
  Journal j = MustOpen();
  // Three bytes cannot hold the next USN, so the position asked for comes back.
  io_->read = [](int64_t) { return std::string("\x01\x02\x03", 3); };
  Result<Batch> b = j.ReadSince(100);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->records.empty());
  EXPECT_EQ(b->next, 100);

  io_->read = [](int64_t) { return Next(5000); };
  b = j.ReadSince(100);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->records.empty());
  EXPECT_EQ(b->next, 5000);

  io_->read = [](int64_t) { return Next(5000) + MakeRecord(100, "a") + MakeRecord(164, "b"); };
  b = j.ReadSince(100);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->records.size(), 2u);
  EXPECT_EQ(b->records[1].Name, "b");

  std::string bad = MakeRecord(100, "a");
  // Offset 4 is the low byte of the major version, which turns the record into version 3. The good
  // record in front of it does not save the read: ReadSince drops the whole batch.
  bad[4] = 3;
  io_->read = [&](int64_t) { return Next(5000) + MakeRecord(36, "a") + bad; };
  b = j.ReadSince(100);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "unsupported USN record version 3");

  io_->read = [](int64_t) -> Result<std::string> { return Fail(Error::Of(platform::WinError{87})); };
  b = j.ReadSince(100);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "read the journal: The parameter is incorrect.");

  // The count shows that the rolled-over position is refused before the device is asked.
  const size_t reads = io_->reads.size();
  b = j.ReadSince(15);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "the journal has rolled over: asked from 15 but the first valid USN is 16");
  EXPECT_EQ(io_->reads.size(), reads);
}

TEST_F(JournalTest, Drain) {
  Journal j = MustOpen();

  // No records at the same USN: one read.
  io_->read = [](int64_t from) { return Next(from); };
  Drained d = j.Drain(Context::Background(), 100);
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.next, 100);
  EXPECT_EQ(io_->reads, std::vector<int64_t>{100});

  // No records but a higher USN: that USN.
  io_->reads.clear();
  io_->read = [](int64_t) { return Next(900); };
  d = j.Drain(Context::Background(), 100);
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.next, 900);
  EXPECT_EQ(io_->reads.size(), 1u);

  // Records up to the end, then the end.
  io_->reads.clear();
  // From 100 the reads start at 100, 164, 228 and 292 with one record each; 356 is past 300 and
  // answers with itself, which ends the drain after five reads.
  io_->read = [](int64_t from) {
    if (from >= 300) return Next(from);
    return Next(from + 64) + MakeRecord(from, "r");
  };
  d = j.Drain(Context::Background(), 100);
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.records.size(), 4u);
  EXPECT_EQ(d.next, 356);
  EXPECT_EQ(io_->reads, (std::vector<int64_t>{100, 164, 228, 292, 356}));

  // Records with a next USN that does not move: the records and the start.
  io_->read = [](int64_t from) { return Next(from) + MakeRecord(from, "r"); };
  d = j.Drain(Context::Background(), 100);
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.records.size(), 1u);
  EXPECT_EQ(d.next, 100);

  // Records in every round.
  io_->reads.clear();
  io_->read = [](int64_t from) { return Next(from + 64) + MakeRecord(from, "r"); };
  d = j.Drain(Context::Background(), 100);
  EXPECT_EQ(d.err.Message(), "the journal kept producing records for 4096 rounds");
  EXPECT_EQ(d.records.size(), 4096u);
  EXPECT_EQ(io_->reads.size(), 4096u);
  // The position still moves in the last round, to 262244, so a caller can go on from there
  // despite the error.
  EXPECT_EQ(d.next, 100 + 4096 * 64);

  // A failing read keeps what came before.
  io_->read = [](int64_t from) -> Result<std::string> {
    // The reads at 100 and 164 succeed and the one at 228 fails, so next stays at the position
    // that still has to be read.
    if (from > 200) return Fail(Error::Of(platform::WinError{87}));
    return Next(from + 64) + MakeRecord(from, "r");
  };
  d = j.Drain(Context::Background(), 100);
  EXPECT_EQ(d.err.Message(), "read the journal: The parameter is incorrect.");
  EXPECT_EQ(d.records.size(), 2u);
  EXPECT_EQ(d.next, 228);

  // A cancellation between reads.
  auto [ctx, cancel] = WithCancel(Context::Background());
  io_->reads.clear();
  // The second read cancels the context but still returns its record. Drain notices before the
  // third read, so two records are kept and next is 228.
  io_->read = [&, cancel = cancel](int64_t from) {
    if (io_->reads.size() == 2) cancel(Error());
    return Next(from + 64) + MakeRecord(from, "r");
  };
  d = j.Drain(ctx, 100);
  EXPECT_TRUE(Is(d.err, ErrCanceled));
  EXPECT_EQ(d.records.size(), 2u);
  EXPECT_EQ(d.next, 228);
  EXPECT_EQ(io_->reads.size(), 2u);
}

TEST(VolumePath, Forms) {
  struct Case {
    std::string volume;
    std::string want;  // the path, or the error
  };
  // "1:" gets as far as the letter check, while the accented letter takes two bytes in UTF-8,
  // which puts its colon at index 2 and fails it as no volume at all.
  const Case cases[] = {
      {"C", "\\\\.\\C:"},
      {"c:", "\\\\.\\C:"},
      {"C:\\", "\\\\.\\C:"},
      {"c:\\dir\\file", "\\\\.\\C:"},
      {"1:", "\"1:\" is not a drive letter"},
      {"\xC3\xA9:", "\"\xC3\xA9:\" is not a volume"},
      {"", "\"\" is not a volume"},
      {"abc", "\"abc\" is not a volume"},
  };
  for (const Case& c : cases) {
    Result<std::string> p = volumePath(c.volume);
    EXPECT_EQ(p ? *p : p.error().Message(), c.want) << c.volume;
  }
  // A bad volume is refused before any device is opened, which is why this test needs no fake.
  Result<Journal> j = Open("abc");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message(), "\"abc\" is not a volume");
  EXPECT_EQ(Enable("1").Message(), "\"1\" is not a drive letter");
}

TEST(CreateJournal, Input) {
  // Little-endian 0x20000000 is 512 MiB and 0x04000000 is 64 MiB. The explicit length of 16 keeps
  // the literal from ending at its first zero byte.
  EXPECT_EQ(CreateJournalDefaults(), std::string("\x00\x00\x00\x20\x00\x00\x00\x00"
                                                 "\x00\x00\x00\x04\x00\x00\x00\x00",
                                                 16));
  EXPECT_EQ(le::U64(CreateJournalData(1, 2), 8), 2u);
}

TEST_F(JournalTest, FileSystemNameAsksTheRoot) {
  Result<std::string> name = FileSystemName("d:\\x");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "ReFS");
  // The path after the drive is dropped and the letter raised, so "d:\x" asks about the root
  // "D:\".
  EXPECT_EQ(io_->roots, std::vector<std::string>{"D:\\"});
}

TEST(PlanJournal, Table) {
  struct Case {
    std::string fs;
    JournalState state;
    bool auto_enable;
    bool create;
    std::string status;
    std::string why;
  };
  const std::string walked = "which has no change journal, so it is walked in full every run";
  // An unsupported file system wins over the state, even JournalActive, and the value 9 lies
  // outside the enum to reach the default branch.
  const Case cases[] = {
      {"ntfs ", JournalAbsent, true, true, "inactive", ""},
      {" ReFS", JournalActive, false, false, "active", ""},
      {"FAT32", JournalAbsent, true, false, "unsupported", "this volume is formatted FAT32, " + walked},
      {"", JournalActive, true, false, "unsupported", "this volume is formatted an unknown filesystem, " + walked},
      {"NTFS", JournalAbsent, false, false, "inactive",
       "this volume has no change journal and files.auto_enable_journal is off, so its directories "
       "are walked in full every run"},
      {"NTFS", JournalDeleting, true, false, "inactive",
       "the change journal on this volume is being deleted, so it is not created again now and the "
       "directories are walked in full"},
      {"NTFS", JournalUnknown, true, false, "inactive",
       "the change journal on this volume could not be queried, so its directories are walked in full"},
      {"NTFS", static_cast<JournalState>(9), true, false, "inactive",
       "the change journal on this volume could not be queried, so its directories are walked in full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fs + " " + std::to_string(c.state));
    JournalPlan p = PlanJournal(c.fs, c.state, c.auto_enable);
    EXPECT_EQ(p.Create, c.create);
    EXPECT_EQ(p.Status, c.status);
    EXPECT_EQ(p.Why, c.why);
  }
}

}  // namespace
}  // namespace vellbrim::usn
