/*
 * Writes retry lists into the catalogue's meta rows with recordPendingRetries and reads them back
 * with pendingRetries. One test follows a list from an oversized recording to its clearing; the
 * other stores rows by hand to see which contents the reader accepts.
 */
#include "dirbackup/retries.h"

#include <gtest/gtest.h>

#include "dirbackup/fixture_test.h"

namespace vellbrim::dirbackup {
namespace {

class RetriesTest : public CatalogFixture {
 protected:
  std::shared_ptr<CaptureHandler> log_ = std::make_shared<CaptureHandler>();
  // Must stay below log_: members are initialised in declaration order, and this one is built from
  // log_.
  Logger logger_{log_};
};

TEST_F(RetriesTest, RecordsTheFirst512AndEmptiesTheListOnce) {
  std::vector<std::string> skipped;
  for (int i = 0; i < 600; ++i) skipped.push_back("d/f" + std::to_string(i));
  ASSERT_FALSE(recordPendingRetries(cat_, 3, "C:/Data", skipped, &logger_));
  EXPECT_EQ(pendingRetriesKey(3), "retry.pending.3");
  Result<std::vector<std::string>> got = pendingRetries(cat_, 3, "C:/Data");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 512u);
  EXPECT_EQ(got->front(), "C:\\Data\\d\\f0");
  // The cap keeps the front of the list: of d/f0 to d/f599, the last one left is d/f511.
  EXPECT_EQ(got->back(), "C:\\Data\\d\\f511");
  EXPECT_NE(log_->Text().find("level=WARN msg=\"files this run could not read are recorded in the "
                              "catalogue and will be tried again next run, whatever the change "
                              "journal says\" root=C:/Data skipped=600 recorded=512"),
            std::string::npos)
      << log_->Text();
  // The row holds the paths as they were passed in; the root and the backslashes are added on
  // reading.
  EXPECT_TRUE(cat_.Meta("retry.pending.3").value().starts_with("[\"d/f0\",\"d/f1\",\"d/f2\","));

  const std::string cleared =
      "every file this directory skipped before has now been read, so nothing is left to retry";
  // The second pass finds the list already empty and must not log again, which equal find and
  // rfind positions show below.
  for (int run = 0; run < 2; ++run) {
    ASSERT_FALSE(recordPendingRetries(cat_, 3, "C:/Data", {}, &logger_));
  }
  const std::string text = log_->Text();
  EXPECT_EQ(text.find(cleared), text.rfind(cleared));
  EXPECT_NE(text.find(cleared), std::string::npos);
  EXPECT_EQ(cat_.Meta("retry.pending.3").value(), "");
  EXPECT_TRUE(pendingRetries(cat_, 3, "C:/Data").value().empty());
  // A root that never had a list is left without one.
  ASSERT_FALSE(recordPendingRetries(cat_, 4, "C:/Other", {}, nullptr));
  EXPECT_TRUE(Is(cat_.Meta("retry.pending.4").error(), ErrNoRows));
}

TEST_F(RetriesTest, RowsAreOutsideInput) {
  struct Case {
    std::string row;
    std::vector<std::string> paths;
    bool fails = false;
  };
  // Blank rows and blank elements mean nothing to retry. Elements that are absolute, climb with
  // ".." or hold a ':' are dropped and the others kept, but a row that is not an array of strings
  // fails as a whole.
  const std::vector<Case> cases = {
      {"[\"sub/dir/a.txt\"]", {"C:\\Data\\sub\\dir\\a.txt"}},
      {"[]", {}},
      {"[\"\", \"  \"]", {}},
      {"   ", {}},
      {"[\"/etc/x\", \"\\\\\\\\srv\\\\s\\\\x\", \"C:/x\", \"a/../../x\", \"..\", \"a.txt:s\", "
       "\"ok/b\"]",
       {"C:\\Data\\ok\\b"}},
      {"{\"a\": 1}", {}, true},
      {"[\"a\", 3]", {}, true},
      {"not json", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    ASSERT_FALSE(cat_.setMeta("retry.pending.1", c.row));
    Result<std::vector<std::string>> got = pendingRetries(cat_, 1, "C:\\Data");
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(
          "the list of files the last run could not read for C:\\Data is not readable: "))
          << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.paths);
  }
}

}  // namespace
}  // namespace vellbrim::dirbackup
