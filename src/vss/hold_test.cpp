/*
 * Checks the hold's promises about cancellation, failure and release without real shadow copies.
 * Creation and deletion are stubs that record their calls and can be told to fail, while the
 * ledger in most tests is a real file in a temporary folder. Each test therefore compares three
 * things where they matter: the calls made, the copies still held and what the ledger says.
 */
#include "vss/hold.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "testing/support/temp_dir.h"
#include "vss/errors.h"

namespace vellbrim::vss {
namespace {

using namespace std::chrono_literals;

// Stub creation and deletion that record what they were asked.
struct Stubs {
  // Holds the volumes of successful creations only, since a refused one returns before it is
  // added.
  std::vector<std::string> created;
  std::vector<std::string> deleted;
  // Both hooks succeed by default; a test replaces one to make chosen volumes or copies fail.
  std::function<Error(const std::string& volume)> fail_create = [](const std::string&) { return Error(); };
  std::function<Error(const Shadow&)> fail_delete = [](const Shadow&) { return Error(); };

  // The returned function captures this, so the Stubs object has to outlive the Hold that calls
  // it. The tests declare it first for that reason.
  CreateFunc Create() {
    return [this](const Context&, std::string_view volume) -> Result<Shadow> {
      if (Error e = fail_create(std::string(volume))) return Fail(e);
      created.emplace_back(volume);
      // Ids count up with the creations: the first copy is "{1}" with device "\\?\dev1", the
      // second "{2}". Volume and Created are left unset, so Add has to fill them in.
      return Shadow{.ID = fmt::format("{{{}}}", created.size()), .Device = "\\\\?\\dev" + std::to_string(created.size())};
    };
  }
  DeleteFunc Delete() {
    return [this](const Context&, const Shadow& s) {
      // Recorded before the hook answers, so failed attempts show up in deleted too.
      deleted.push_back(s.ID);
      return fail_delete(s);
    };
  }
};

TEST(Hold, DoneContextCallsNothing) {
  Stubs stubs;
  testsupport::TempDir dir;
  auto ledger = OpenLedger(dir.path() + "/vss-held.json", Logger());
  Hold h = NewHold(stubs.Create(), stubs.Delete(), ledger, Logger());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel({});
  Result<Shadow> s = h.Add(ctx, "c:\\data");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "could not snapshot C: - context canceled");
  EXPECT_TRUE(Is(s.error(), ErrCanceled));
  EXPECT_TRUE(stubs.created.empty());
  // Opening a ledger does not create its file; the first save does. A missing file therefore shows
  // that nothing was recorded.
  EXPECT_FALSE(std::filesystem::exists(ledger->path()));
}

TEST(Hold, CreationOutlivesTheRunButNotItsOwnDeadline) {
  std::atomic<bool> started{false};
  CreateFunc slow = [&](const Context& ctx, std::string_view) -> Result<Shadow> {
    started = true;
    // Sleeps on the context the hold passes in, not on the run's own. If cancelling the run
    // reached it, the 600 ms would be cut short and the creation would fail.
    if (Error e = Sleep(ctx, 600ms)) return Fail(e);
    return Shadow{.ID = "{1}", .Device = "\\\\?\\d"};
  };
  Hold h = NewHold(slow, [](const Context&, const Shadow&) { return Error(); }, nullptr, Logger());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Waits until the creation has begun before cancelling. An earlier cancel would be caught by
  // Add's check at the start and would test something else.
  std::jthread canceller([&, cancel] {
    while (!started) std::this_thread::sleep_for(1ms);
    cancel({});
  });
  Result<Shadow> s = h.Add(ctx, "C:");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Volume, "C:");
  EXPECT_NE(s->Created, Clock::time_point{});

  // The timeout is shared by the whole process, so it is put back right after the call, before an
  // assertion can leave the test. With 100 ms allowed, the 600 ms creation runs into its deadline.
  const Duration saved = CreateTimeout;
  CreateTimeout = 100ms;
  Result<Shadow> late = h.Add(Context::Background(), "D:");
  CreateTimeout = saved;
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded)) << late.error().Message();
  // The copy of C: is gone as well, because the failed creation of D: released everything held.
  EXPECT_TRUE(h.shadows().empty());
}

// C: succeeds and D: is refused, so the copy "{1}" has to be deleted and the ledger file emptied,
// while the caller still sees the error of D: and not anything from the cleanup.
TEST(Hold, FailedSecondVolumeGivesBackTheFirst) {
  Stubs stubs;
  stubs.fail_create = [](const std::string& v) { return v == "D:" ? ErrVolumeInUse : Error(); };
  testsupport::TempDir dir;
  auto ledger = OpenLedger(dir.path() + "/vss-held.json", Logger());
  Hold h = NewHold(stubs.Create(), stubs.Delete(), ledger, Logger());
  Result<Shadow> first = h.Add(Context::Background(), "C:");
  ASSERT_TRUE(first);
  ASSERT_EQ(ledger->Entries().size(), 1u);
  EXPECT_EQ(ledger->Entries()[0].PID, ::getpid());
  Result<Shadow> second = h.Add(Context::Background(), "D:");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "could not snapshot D: - the volume is in use");
  EXPECT_EQ(stubs.deleted, std::vector<std::string>{"{1}"});
  EXPECT_TRUE(h.shadows().empty());
  EXPECT_EQ(ReadFile(ledger->path()).value(), "[]");
}

TEST(Hold, UnrecordableCopyIsDeletedAtOnce) {
  Stubs stubs;
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir.path() + "/vss-held.json");  // no file can go there
  auto capture = std::make_shared<CaptureHandler>();
  auto ledger = OpenLedger(dir.path() + "/vss-held.json", Logger());
  Hold h = NewHold(stubs.Create(), stubs.Delete(), ledger, Logger(capture));
  Result<Shadow> s = h.Add(Context::Background(), "c:\\x");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with(
      "could not record the snapshot of C:, so it was deleted rather than left unaccounted for: put the "
      "shadow-copy ledger in place at "))
      << s.error().Message();
  EXPECT_EQ(stubs.deleted, std::vector<std::string>{"{1}"});
  EXPECT_TRUE(h.shadows().empty());

  // Now the deletion fails too. The caller still gets an error, and the warning in the log is what
  // tells of the copy that remains.
  stubs.fail_delete = [](const Shadow&) { return Error::New("busy"); };
  ASSERT_FALSE(h.Add(Context::Background(), "C:"));
  EXPECT_NE(capture->Text().find("a snapshot could not be recorded and could not be deleted either"),
            std::string::npos);
}

// One release meets three outcomes: "{1}" is already gone, "{2}" is busy and "{3}" is deleted. The
// failure in the middle must not stop the third deletion, and only "{2}" may be reported and stay
// in the ledger.
TEST(Hold, ReleaseCountsGoneCopiesAsDeletedAndKeepsFailuresInTheLedger) {
  Stubs stubs;
  stubs.fail_delete = [](const Shadow& s) -> Error {
    // Wrapped on purpose: the hold has to recognise the sentinel through added context, not by an
    // exact match.
    if (s.ID == "{1}") return ErrShadowGone.Wrap("delete shadow {1}");
    if (s.ID == "{2}") return Error::New("busy");
    return {};
  };
  testsupport::TempDir dir;
  auto ledger = OpenLedger(dir.path() + "/vss-held.json", Logger());
  Hold h = NewHold(stubs.Create(), stubs.Delete(), ledger, Logger());
  for (const char* v : {"C:", "D:", "E:"}) ASSERT_TRUE(h.Add(Context::Background(), v));
  std::vector<Error> errs = h.Release();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Message(), "could not delete the snapshot of D: ({2}): busy");
  EXPECT_EQ(stubs.deleted, (std::vector<std::string>{"{1}", "{2}", "{3}"}));
  ASSERT_EQ(ledger->Entries().size(), 1u);
  EXPECT_EQ(ledger->Entries()[0].ID, "{2}");
  EXPECT_TRUE(h.shadows().empty());
  // The failed copy is not tried again by a second release; it is left to the ledger's Prune.
  EXPECT_TRUE(h.Release().empty());
}

}  // namespace
}  // namespace vellbrim::vss
