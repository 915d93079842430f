#include "dirbackup/skips.h"

#include <gtest/gtest.h>

#include <memory>

namespace vellbrim::dirbackup {
namespace {

TEST(Skips, CountsEverySkipAndSamplesTheFirst20) {
  Skips s;
  EXPECT_EQ(s.JSON(), R"({"count":0})");
  for (int i = 1; i <= 21; ++i) {
    s.Add("1/f" + std::to_string(i), i, i == 20 ? Error::New("locked <x>") : Error(), nullptr);
  }
  EXPECT_EQ(s.Count, 21);
  EXPECT_EQ(s.Bytes, 21 * 22 / 2);
  ASSERT_EQ(s.Sample.size(), 20u);
  EXPECT_EQ(s.Sample.back(), "1/f20");
  ASSERT_EQ(s.paths.size(), 21u);
  EXPECT_EQ(s.paths.back(), "1/f21");
  // The 21st skip had no error: the 20th's text stays.
  EXPECT_EQ(s.LastError, "locked <x>");

  Skips two;
  two.Add("a", 0, Error(), nullptr);
  two.Add("b\"", 0, Error::New("gone"), nullptr);
  EXPECT_EQ(two.JSON(), R"({"count":2,"sample":["a","b\""],"last_error":"gone"})");
  s.Sample.resize(1);
  EXPECT_EQ(s.JSON(),
            R"({"count":21,"bytes":231,"sample":["1/f1"],"last_error":"locked \u003cx\u003e"})");
}

TEST(Skips, LogsAWarningPerSkip) {
  auto capture = std::make_shared<CaptureHandler>();
  Logger log(capture);
  Skips s;
  s.Add("docs/a.txt", 5, Error::New("denied"), &log);
  s.Add("docs/b.txt", 7, Error(), &log);
  std::vector<Record> records = capture->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::kWarn);
  EXPECT_EQ(records[0].message, "skipped a file that could not be read");
  ASSERT_EQ(records[0].attrs.size(), 3u);
  EXPECT_EQ(records[0].attrs[0].key, "path");
  EXPECT_EQ(records[0].attrs[0].value.Text(), "docs/a.txt");
  EXPECT_EQ(records[0].attrs[1].key, "size");
  EXPECT_EQ(records[0].attrs[1].value.Text(), "5");
  EXPECT_EQ(records[0].attrs[2].key, "err");
  EXPECT_EQ(records[0].attrs[2].value.Text(), "denied");
  // No error, no err attribute.
  ASSERT_EQ(records[1].attrs.size(), 2u);
  EXPECT_EQ(records[1].attrs[1].value.Text(), "7");
}

}  // namespace
}  // namespace vellbrim::dirbackup
