/*
 * Tests capture with a fake security source and a real catalogue in a temporary directory:
 * descriptors go through captureSD into the tables and are read back with the catalogue's own
 * queries. The source is a global pointer, so tests set it through a scope guard that puts the old
 * one back. A catalogue without descriptor tables and the path conversion are tested without the
 * fixture.
 */
#include "dirbackup/security.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "dirbackup/fixture_test.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {
namespace {

using testsupport::TempDir;

// Answers Describe from a table of paths; anything else fails.
class FakeSecurity final : public Security {
 public:
  // An answer may itself be an error, which lets a test choose the failure.
  std::map<std::string, Result<Descriptor>> answers;
  Error Apply(const std::string&, const Descriptor&) override { return {}; }
  Error ApplyTo(int, const std::string&, const Descriptor&) override { return {}; }
  Result<Descriptor> Describe(const std::string& path) override {
    auto it = answers.find(path);
    if (it == answers.end()) return Fail(Errorf("access to {} denied", path));
    return it->second;
  }
  Error EnsurePrivileges() override { return {}; }
};

Descriptor Text(std::string sddl) {
  Descriptor d;
  d.SDDL = std::move(sddl);
  return d;
}

File Key(std::string key, std::string sd = "") {
  File f;
  f.Path = std::move(key);
  f.Size = 1;
  f.SHA256 = std::string(64, 'a');
  f.SD = std::move(sd);
  return f;
}

// Points securityPlatform at s until the scope ends, also when an ASSERT leaves the test early. It
// does not own s, which must live longer.
class ScopedSecurity {
 public:
  explicit ScopedSecurity(Security* s) : saved_(securityPlatform) { securityPlatform = s; }
  ~ScopedSecurity() { securityPlatform = saved_; }

 private:
  Security* saved_;
};

class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Catalog> c = OpenCatalog(tmp_ / "tree.db");
    ASSERT_TRUE(c) << c.error().Message();
    cat_ = std::make_unique<Catalog>(std::move(*c));
  }
  void TearDown() override { (void)cat_->Close(); }

  // Captures and records one row for key read from path.
  File Capture(const std::string& key, const std::string& path) {
    File f = Key(key);
    captureSD(*cat_->db, path, &f, &missing_, &sample_);
    // The row is written even when SD stayed empty, which gives missingDescriptors its rows to
    // find.
    EXPECT_FALSE(cat_->Upsert(f));
    return f;
  }

  TempDir tmp_;
  std::unique_ptr<Catalog> cat_;
  FakeSecurity fake_;
  int missing_ = 0;
  std::vector<std::string> sample_;
};

TEST_F(SecurityTest, OneStoredTextPerDistinctDescriptor) {
  const std::string sddl = "O:S-1-22-1-0G:S-1-22-2-0D:(A;;FR;;;WD)";
  fake_.answers.emplace("C:\\a", Text(sddl));
  fake_.answers.emplace("C:\\b", Text(sddl));
  ScopedSecurity use(&fake_);
  File a = Capture("1/a", "C:\\a");
  File b = Capture("1/b", "C:\\b");
  EXPECT_EQ(a.SD, descriptorHash(sddl));
  EXPECT_EQ(b.SD, a.SD);
  EXPECT_EQ(missing_, 0);

  Result<DescriptorCounts> n = cat_->DescriptorCount();
  ASSERT_TRUE(n);
  // The second insert meets the same hash and adds nothing, so both files share one stored text.
  EXPECT_EQ(n->descriptors, 1);
  EXPECT_EQ(n->files, 2);
  Result<Descriptor> d = cat_->DescriptorByHash(a.SD);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->SDDL, sddl);
  EXPECT_EQ(d->Note, platform::kDescriptorNote);
  Result<std::map<std::string, Descriptor>> all = cat_->DescriptorTable();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->begin()->first, a.SD);
  EXPECT_TRUE(Is(cat_->DescriptorByHash(" ").error(), ErrNoRows));
  EXPECT_TRUE(Is(cat_->DescriptorByHash(std::string(64, 'f')).error(), ErrNoRows));

  Result<RowCount> m = cat_->missingDescriptors("");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->count, 0);
  EXPECT_EQ(m->text, "");
}

TEST_F(SecurityTest, MissedDescriptorsAreCountedAndTheFirstTwentyLogged) {
  // A text of nothing but blanks counts as empty and is a miss, whereas errNoSecurityPlatform is
  // not.
  fake_.answers.emplace("C:\\blank", Text(" \t"));
  fake_.answers.emplace("C:\\none", Result<Descriptor>(Fail(errNoSecurityPlatform)));
  ScopedSecurity use(&fake_);
  LogCapture log;

  File blank = Capture("1/blank", "C:\\blank");
  EXPECT_EQ(blank.SD, "");
  EXPECT_EQ(Capture("1/none", "C:\\none").SD, "");
  EXPECT_EQ(missing_, 1);
  // These 20 paths have no answer, so with blank there are 21 misses. The sample is full after
  // blank and f02 to f20, 1 + 19 = 20 keys; f21 is counted but neither kept nor logged.
  for (int i = 2; i <= 21; ++i) Capture(fmt::format("1/f{:02}", i), fmt::format("C:\\f{}", i));
  EXPECT_EQ(missing_, 21);
  ASSERT_EQ(sample_.size(), 20u);
  EXPECT_EQ(sample_.front(), "1/blank");
  EXPECT_EQ(sample_.back(), "1/f20");
  std::vector<Record> recs = log.Records();
  ASSERT_EQ(recs.size(), 20u);
  EXPECT_EQ(recs[0].level, Level::kWarn);
  EXPECT_NE(log.Records()[0].attrs[1].value.Text().find("the security descriptor was empty"),
            std::string::npos);
  EXPECT_EQ(cat_->DescriptorCount()->descriptors, 0);

  // Rows without a usable descriptor, by prefix.
  ASSERT_FALSE(cat_->Upsert(Key("2/x", "no such hash")));
  Result<RowCount> m = cat_->missingDescriptors("1/");
  ASSERT_TRUE(m);
  // The rows are blank, none and the 20 from f02 to f21. The row for none is included although
  // missing_ left it out, as it has no descriptor either.
  EXPECT_EQ(m->count, 22);
  EXPECT_EQ(m->text, "1/blank");
  EXPECT_EQ(cat_->missingDescriptors("2/")->count, 1);
}

TEST_F(SecurityTest, NoPlatformCapturesNothing) {
  ScopedSecurity use(nullptr);
  EXPECT_EQ(Capture("1/a", "C:\\a").SD, "");
  EXPECT_EQ(missing_, 0);
}

TEST_F(SecurityTest, StoreFailureIsCountedNotFatal) {
  fake_.answers.emplace("C:\\a", Text("x"));
  ScopedSecurity use(&fake_);
  // Without the table the insert fails after Describe has succeeded; SD must then stay empty, or
  // the row would name a text that was never stored.
  ASSERT_TRUE(cat_->db->Exec("DROP TABLE descriptors"));
  File f = Key("1/a");
  captureSD(*cat_->db, "C:\\a", &f, &missing_, &sample_);
  EXPECT_EQ(f.SD, "");
  EXPECT_EQ(missing_, 1);
}

// present tells a recorded zero from no record at all. Blanks around the number are accepted, and
// a value that is not a number still counts as recorded, with count 0.
TEST_F(SecurityTest, ACLIncompleteCount) {
  Result<ACLIncompleteValue> v = cat_->ACLIncomplete();
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->present);
  cat_->recordACLIncomplete(0);
  v = cat_->ACLIncomplete();
  EXPECT_TRUE(v->present);
  EXPECT_EQ(v->count, 0);
  ASSERT_FALSE(cat_->SetMeta(kMetaACLIncomplete, " 7\n"));
  EXPECT_EQ(cat_->ACLIncomplete()->count, 7);
  ASSERT_FALSE(cat_->SetMeta(kMetaACLIncomplete, "seven"));
  v = cat_->ACLIncomplete();
  EXPECT_TRUE(v->present);
  EXPECT_EQ(v->count, 0);
}

TEST(SecurityCatalogue, WithoutSdColumnEveryRowUnderThePrefixIsMissing) {
  TempDir tmp;
  Result<std::unique_ptr<Db>> db = Db::Open(tmp / "old.db");
  ASSERT_TRUE(db);
  ASSERT_FALSE((*db)->ExecScript(
      "CREATE TABLE files (path TEXT PRIMARY KEY, size INTEGER NOT NULL);"
      "INSERT INTO files VALUES ('1/b', 1), ('1/a_', 2), ('1/ab', 3), ('2/a', 4);"));
  // The handle is put into a Catalog directly, so the queries meet exactly the schema written
  // above: no sd column and no descriptors table.
  Catalog cat;
  cat.db = std::move(*db);
  Result<RowCount> m = cat.missingDescriptors("1/");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->count, 3);
  // The first path in byte order: the underscore (0x5F) sorts before b (0x62).
  EXPECT_EQ(m->text, "1/a_");
  // The prefix is matched literally. In a LIKE pattern the underscore would stand for any
  // character, so 1/ab would match too and the count would be 2.
  m = cat.missingDescriptors("1/a_");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->count, 1);
  EXPECT_EQ(cat.missingDescriptors("")->count, 4);
  Result<DescriptorCounts> n = cat.DescriptorCount();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->descriptors, 0);
  EXPECT_TRUE(cat.DescriptorTable()->empty());
  EXPECT_TRUE(Is(cat.DescriptorByHash("abc").error(), ErrNoRows));
}

// The drive prefix starts at 240 bytes: 3 + 236 = 239 stays as it is, 3 + 247 = 250 gets it. The
// device paths check that their two leading backslashes are not taken for a UNC path.
TEST(SecurityAPIPath, LongAndUNCPrefixes) {
  const std::string long_drive = "C:\\" + std::string(247, 'a');
  const std::string just_short = "C:\\" + std::string(236, 'a');
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"C:/Data/a.txt", "C:\\Data\\a.txt"},
      {long_drive, "\\\\?\\" + long_drive},
      {just_short, just_short},
      {"\\\\srv\\share\\a", "\\\\?\\UNC\\srv\\share\\a"},
      {"//srv/share/a", "\\\\?\\UNC\\srv\\share\\a"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4\\a",
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4\\a"},
      {"\\\\.\\C:", "\\\\.\\C:"},
      {"a/b", "a\\b"},
  };
  EXPECT_EQ(long_drive.size(), 250u);
  EXPECT_EQ(just_short.size(), 239u);
  for (const Case& c : cases) EXPECT_EQ(apiPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vellbrim::dirbackup
