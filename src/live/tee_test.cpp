/*
 * Logs through the reporter's tee and checks both ends: the tail the reporter keeps and the
 * records the wrapped handler receives. Each test builds its own Tee, so no tail lines or wakes
 * carry over between tests. Woke consumes the pending wake, so a wake check has to follow directly
 * on the action it judges.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/gotext.h"
#include "core/log.h"
#include "live/reporter.h"
#include "live/wake_test.h"

namespace vellbrim::live {
namespace {

using testing::Quiet;
using testing::Woke;

// Members are initialised in declaration order, so r and inner must stay above log, whose
// initialiser uses both.
struct Tee {
  std::shared_ptr<Reporter> r = New("service");
  std::shared_ptr<CaptureHandler> inner = std::make_shared<CaptureHandler>(Level::kInfo);
  Logger log{r->Handler(inner)};

  std::vector<LogLine> tail() { return r->LogTail().first; }
};

TEST(TeeTest, TailKeeps200LinesAndCountsTheDropped) {
  Tee t;
  for (int i = 0; i <= 200; i++) t.log.Info("line " + std::to_string(i));
  auto [lines, dropped] = t.r->LogTail();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(lines.front().Msg, "line 1");
  EXPECT_EQ(lines.back().Msg, "line 200");
  EXPECT_EQ(t.inner->Records().size(), 201u);
}

TEST(TeeTest, ProgressAndDebugNeverEnterTheTail) {
  Tee t;
  t.log.Info("progress", {{"archive", "a"}});
  t.log.Debug("detail");
  t.log.Info("progress made");
  ASSERT_EQ(t.tail().size(), 1u);
  EXPECT_EQ(t.tail()[0].Msg, "progress made");
  // "progress" still reaches the inner handler; debug is below what it takes.
  ASSERT_EQ(t.inner->Records().size(), 2u);
  EXPECT_EQ(t.inner->Records()[0].message, "progress");

  // INFO and above are taken whatever inner says; below, inner decides.
  Tee quiet;
  quiet.inner = std::make_shared<CaptureHandler>(Level::kError);
  // The first logger still wraps the handler it was built with, so replacing inner has no effect
  // until the logger is rebuilt.
  quiet.log = Logger(quiet.r->Handler(quiet.inner));
  EXPECT_TRUE(quiet.log.Enabled(Level::kInfo));
  EXPECT_FALSE(quiet.log.Enabled(Level::kDebug));
  quiet.log.Warn("kept");
  EXPECT_EQ(quiet.tail().size(), 1u);
  EXPECT_TRUE(quiet.inner->Records().empty());
}

TEST(TeeTest, InfoWakesOnlyWhileNoRunRuns) {
  Tee t;
  t.log.Info("idle line");
  EXPECT_TRUE(Woke(*t.r));
  t.r->RunStarted("backup", {});
  // Takes the wake of RunStarted itself; left pending, it would make the Quiet check below fail.
  ASSERT_TRUE(Woke(*t.r));
  t.log.Info("running line");
  EXPECT_TRUE(Quiet(*t.r));
  t.log.Warn("warning line");
  EXPECT_TRUE(Woke(*t.r));
  t.log.Log(Level::kError, "error line", {});
  EXPECT_TRUE(Woke(*t.r));
}

TEST(TeeTest, LineHoldsUtcTimeLevelAndLaterAttributes) {
  ScopedClock clock(*ParseRFC3339("2026-03-01T03:00:00.5+01:00"));
  Tee t;
  Logger bound = t.log.With({{"vm", "first"}, {"job", "n"}});
  bound.Warn("saw", {{"vm", "second"}, {"err", Error::New("x failed")}, {"n", 3}});
  ASSERT_EQ(t.tail().size(), 1u);
  JsonWriter w;
  t.tail()[0].WriteJson(w);
  EXPECT_EQ(w.str(), R"({"ts":"2026-03-01T02:00:00.5Z","level":"WARN","msg":"saw",)"
                     R"("attrs":{"err":"x failed","job":"n","n":"3","vm":"second"}})");

  // The suffix is the distance from the nearest named level at or below: 6 is 2 above WARN's 4,
  // and 12 is 4 above ERROR's 8.
  for (auto [level, name] : {std::pair{Level(2), "INFO+2"}, std::pair{Level(6), "WARN+2"},
                             std::pair{Level(12), "ERROR+4"}}) {
    t.log.Log(level, "between", {});
    EXPECT_EQ(t.tail().back().Level, name);
  }
}

TEST(TeeTest, HugeTextIsCutAtACharacterBoundary) {
  Tee t;
  std::string huge(1 << 20, 'x');
  // One ASCII byte, then two-byte characters: byte 4096 falls inside one.
  std::string wide = "a";
  for (int i = 0; i < 4000; i++) wide += "\xc3\xa9";
  t.log.Error(huge, {{"stderr", wide}});
  ASSERT_EQ(t.tail().size(), 1u);
  EXPECT_EQ(t.tail()[0].Msg, std::string(maxLogText, 'x'));
  // The two-byte characters start at odd offsets, so byte 4096 is the second half of the one at
  // 4095. The cut steps back one byte and keeps 4095.
  EXPECT_EQ(t.tail()[0].Attrs.at("stderr"), wide.substr(0, 4095));
  // The inner handler keeps the record whole.
  EXPECT_EQ(t.inner->Records()[0].message.size(), huge.size());
}

}  // namespace
}  // namespace vellbrim::live
