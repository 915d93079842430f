/*
 * Tests the logger against exact lines, which works because the base fixture freezes the clock and
 * sets the zone to UTC. Many cases log through a handler or writer that keeps its input in memory,
 * then compare the captured text. One test logs from several threads to show that lines do not
 * mix. The file tests add a temporary directory and read the files back between steps, covering
 * appending, truncating, rotation and paths that cannot be opened.
 */
#include "core/log.h"

#include "core/clock.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace vellbrim {
namespace {

using namespace std::chrono_literals;

// Fixes the record clock and the local zone for one test.
class LogTest : public ::testing::Test {
 protected:

  // 2026-12-17T19:22:04.123456Z
  static constexpr Clock::time_point kNow{std::chrono::sys_days(std::chrono::year(2026) / 12 / 17)
                                              .time_since_epoch() +
                                          19h + 22min + 4s + 123456us};
  // UTC0 makes local time equal UTC, so times end in Z; a test may change the zone through tz_.
  testsupport::ScopedTZ tz_{"UTC0"};
  ScopedClock clock_{kNow};
};


TEST_F(LogTest, TextFormQuotesOnlyWhatNeedsIt) {
  struct Case {
    LogValue value;
    std::string want;
  };
  // Printable non-ASCII text stays bare, but the no-break space, invalid bytes and U+FFFD force
  // quotes. The no-break literal is split before "break" because b is a hex digit and would join
  // the \xa0 escape. The lowest int64 is written as a subtraction, as its positive digits do not
  // fit the type.
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\"b", R"("a\"b")"},
      {"line1\nline2", R"("line1\nline2")"},
      {"a\tb", R"("a\tb")"},
      {"<>&", "<>&"},
      {R"(C:\vms\disk.vhdx)", R"(C:\vms\disk.vhdx)"},
      {"bad\xff", R"("bad\xff")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"日本語", "日本語"},
      {"no\xc2\xa0" "break", R"("no\u00a0break")"},
      {"del\x7f", "del\x7f"},
      {std::string_view("x"), "x"},
      {std::string("y"), "y"},
      {42, "42"},
      {-7, "-7"},
      {int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {uint8_t{200}, "200"},
      {true, "true"},
      {1.5, "1.5"},
      {1e6, "1e+06"},
      {1h + 2min + 3s, "1h2m3s"},
      {1500ms, "1.5s"},
      {Duration::zero(), "0s"},
      {Error::New("open x: no such file"), R"("open x: no such file")"},
      {Error::New("refused"), "refused"},
      {Error(), "<nil>"},
      {kNow, "2026-12-17T19:22:04.123Z"},
  };
  for (const Case& c : cases) {
    Record r{kNow, Level::kInfo, "m", {{"k", c.value}}};
    EXPECT_EQ(FormatText(r), "time=2026-12-17T19:22:04.123Z level=INFO msg=m k=" + c.want + "\n")
        << c.want;
  }
}

TEST_F(LogTest, LineLayout) {
  auto capture = std::make_shared<CaptureHandler>();
  Logger log(capture);
  log.Info("backup started", {{"vm", "web 01"}, {"disks", 2}});
  log.Warn("retry", {{"retry_in", 5s}, {"odd key", "v"}});
  log.Error("failed", {{"err", Error::New("x")}});
  // Below the handler's default of info, so it leaves no line.
  log.Debug("hidden");
  EXPECT_EQ(capture->Text(),
            "time=2026-12-17T19:22:04.123Z level=INFO msg=\"backup started\" vm=\"web 01\" disks=2\n"
            "time=2026-12-17T19:22:04.123Z level=WARN msg=retry retry_in=5s \"odd key\"=v\n"
            "time=2026-12-17T19:22:04.123Z level=ERROR msg=failed err=x\n");
  // POSIX zone strings count hours west of UTC, so XXX-1 lies one hour east: 19:22 becomes
  // 20:22+01:00.
  tz_.Set("XXX-1");
  EXPECT_EQ(FormatText(Record{kNow, Level::kInfo, "", {}}),
            "time=2026-12-17T20:22:04.123+01:00 level=INFO msg=\"\"\n");
}

TEST_F(LogTest, WithBindsAttrsBeforeTheRecordsOwn) {
  auto capture = std::make_shared<CaptureHandler>();
  Logger base(capture);
  Logger vm = base.With({{"vm", "a"}});
  Logger disk = vm.With({{"disk", 1}});
  disk.Info("copy", {{"bytes", 10}});
  // Logged after disk was derived from vm, to show that With leaves the parent's attributes alone.
  vm.Info("done");
  base.Info("all");
  EXPECT_EQ(capture->Text(),
            "time=2026-12-17T19:22:04.123Z level=INFO msg=copy vm=a disk=1 bytes=10\n"
            "time=2026-12-17T19:22:04.123Z level=INFO msg=done vm=a\n"
            "time=2026-12-17T19:22:04.123Z level=INFO msg=all\n");
}

TEST_F(LogTest, HandlersFilterByLevel) {
  auto info = std::make_shared<CaptureHandler>();
  auto debug = std::make_shared<CaptureHandler>(Level::kDebug);
  std::vector<std::string> called;
  auto callback = std::make_shared<CallbackHandler>(
      [&](const Record& r) { called.push_back(r.message); }, Level::kWarn);
  auto out = std::make_shared<CaptureWriter>();
  auto text = std::make_shared<TextHandler>(out);
  // The debug member takes every level used here, so the tee lets all three calls through and each
  // member then filters for itself: info keeps 2, debug 3, callback 1 and text 2.
  Logger log(std::make_shared<TeeHandler>(std::vector<std::shared_ptr<Handler>>{info, debug, callback, text}));

  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  EXPECT_EQ(info->Records().size(), 2u);
  EXPECT_EQ(debug->Records().size(), 3u);
  EXPECT_EQ(called, (std::vector<std::string>{"w"}));
  EXPECT_EQ(out->Text(),
            "time=2026-12-17T19:22:04.123Z level=INFO msg=i\n"
            "time=2026-12-17T19:22:04.123Z level=WARN msg=w\n");
  EXPECT_FALSE(Logger().Enabled(Level::kError));
  Logger().Error("dropped");  // a default-constructed logger discards
}

TEST_F(LogTest, DefaultCanBeReplaced) {
  // Put back at the end, because the default logger is shared by the whole process.
  Logger saved = Logger::Default();
  auto capture = std::make_shared<CaptureHandler>();
  Logger::SetDefault(Logger(capture));
  Logger::Default().Info("to capture");
  Logger::SetDefault(saved);
  EXPECT_EQ(capture->Records().size(), 1u);
  EXPECT_EQ(Logger::Default().handler(), saved.handler());
}

TEST_F(LogTest, ConcurrentRecordsStayWhole) {
  auto out = std::make_shared<CaptureWriter>();
  Logger log(std::make_shared<TextHandler>(out));
  {
    // jthread joins in its destructor, so once this block is left every record is in out and can
    // be read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; t++) {
      // t is captured by value, since the loop changes it while the thread runs.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; i++) log.Info("tick", {{"thread", t}, {"i", i}});
      });
    }
  }
  std::istringstream lines(out->Text());
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    // rfind with position 0 matches only at the start of the line. A line broken up by another
    // thread would fail here or upset the count of 4 * 200 = 800.
    EXPECT_EQ(line.rfind("time=2026-12-17T19:22:04.123Z level=INFO msg=tick thread=", 0), 0u) << line;
    n++;
  }
  EXPECT_EQ(n, 800);
}

class LogFileTest : public LogTest {
 protected:
  static std::string Read(const std::filesystem::path& p) { return testsupport::ReadText(p); }
  static void Put(const std::filesystem::path& p, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next step.
    std::ofstream(p, std::ios::binary) << text;
  }
  testsupport::TempDir tmp_;
  // Must stay after tmp_, whose path it reads while the fixture is being built.
  const std::filesystem::path dir_{tmp_.path()};
};

TEST_F(LogFileTest, FileWriterAppendsOrTruncates) {
  auto path = dir_ / "run.log";
  Put(path, "old\n");
  {
    auto w = FileLogWriter::Open(path.string(), FileLogWriter::OpenMode::kAppend, 0640);
    ASSERT_TRUE(w.has_value());
    (*w)->Write("one\n");
    EXPECT_TRUE((*w)->Close().ok());
    (*w)->Write("after close\n");
  }
  EXPECT_EQ(Read(path), "old\none\n");
  {
    auto w = FileLogWriter::Open(path.string(), FileLogWriter::OpenMode::kTruncate, 0640);
    ASSERT_TRUE(w.has_value());
    (*w)->Write("fresh\n");
  }
  EXPECT_EQ(Read(path), "fresh\n");

  auto created = dir_ / "new.log";
  ::umask(022);
  // The mask 022 takes write permission from group and others, which 0640 does not grant, so the
  // mode arrives unchanged.
  ASSERT_TRUE(FileLogWriter::Open(created.string(), FileLogWriter::OpenMode::kAppend, 0640));
  struct stat st;
  ASSERT_EQ(::stat(created.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // O_CREAT makes the file but not its parent directories, so the open fails.
  auto missing = FileLogWriter::Open((dir_ / "no/such/dir.log").string(),
                                     FileLogWriter::OpenMode::kAppend, 0640);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message().rfind("open log file ", 0), 0u);
}

TEST_F(LogFileTest, RotatesBeforeAWriteThatPassesTheLimit) {
  auto path = dir_ / "service.log";
  Put(path, std::string(30, 'o'));                // counted at open
  Put(dir_ / "service.log.1", "older copy\n");     // replaced by the rotation
  auto w = RotatingLogWriter::Open(path.string(), 100);
  w->Write(std::string(70, 'a'));                  // 100: equal to the limit stays
  EXPECT_EQ(Read(path).size(), 100u);
  w->Write("b");                                   // 101 would pass it
  EXPECT_EQ(Read(dir_ / "service.log.1"), std::string(30, 'o') + std::string(70, 'a'));
  EXPECT_EQ(Read(path), "b");
  // 1 + 150 passes the limit, so "b" is moved aside first, taking the place of the 100-byte copy.
  w->Write(std::string(150, 'c'));                 // an oversized record goes whole
  EXPECT_EQ(Read(dir_ / "service.log.1"), "b");
  EXPECT_EQ(Read(path), std::string(150, 'c'));
  EXPECT_TRUE(w->Close().ok());
  w->Write("lost");
  EXPECT_EQ(Read(path), std::string(150, 'c'));
}

TEST_F(LogFileTest, RotatingWriterWithoutFileDropsRecords) {
  auto w = RotatingLogWriter::Open((dir_ / "missing" / "service.log").string(), 100);
  w->Write("nowhere\n");
  // No descriptor was ever opened, so there is nothing to close and no error to report.
  EXPECT_TRUE(w->Close().ok());
}

TEST_F(LogFileTest, CombinedWritersFlatten) {
  auto a = std::make_shared<CaptureWriter>();
  auto b = std::make_shared<CaptureWriter>();
  auto c = std::make_shared<CaptureWriter>();
  auto ab = CombineWriters({a, b});
  // ab is itself a MultiLogWriter; its members are lifted out, giving a, b, c rather than ab, c.
  auto abc = CombineWriters({ab, c});
  auto* multi = dynamic_cast<MultiLogWriter*>(abc.get());
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(multi->Members().size(), 3u);
  EXPECT_EQ(multi->Members()[0], a);
  EXPECT_EQ(multi->Members()[2], c);
  Logger(std::make_shared<TextHandler>(abc)).Info("x");
  EXPECT_EQ(a->Text(), c->Text());
  EXPECT_EQ(b->Text(), "time=2026-12-17T19:22:04.123Z level=INFO msg=x\n");
}

}  // namespace
}  // namespace vellbrim
