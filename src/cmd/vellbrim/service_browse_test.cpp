/*
 * Lists real temporary folders that a volume map presents as C:, E: and a share, and uses replaced
 * readers for refused access and for an endless tree. The Hyper-V probe runs against a scripted
 * service manager and then against one kept in a folder. The readers and the connector are
 * process-wide variables, so what a test puts in them has to be put back before the next one runs.
 */
#include "cmd/vellbrim/service_browse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "platform/test_service_control.h"
#include "platform/volumes.h"
#include "platform/winerror.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::cli {
namespace {

namespace fs = std::filesystem;

// C: and E: ("Backup") over folders of a temporary folder, and the share
// \\nas\store.
class BrowseTest : public ::testing::Test {
 protected:
  BrowseTest() : map_(Map(dir_.path())) {}
  // Puts the real readers back even when an ASSERT ends the test early. One test installs a lambda
  // that refers to its own local string, which would dangle if it outlived that test.
  ~BrowseTest() override {
    browseReadDir = [](std::string_view p, size_t limit) { return platform::ListFolder(p, limit); };
    browseStat = platform::GetAttributes;
  }

  // Static because it runs in the constructor's initializer list, before map_ exists. E: stands
  // before C: in the JSON although the blank listing must show C: first. The doubled braces are
  // fmt's escape.
  static platform::VolumeMap Map(const std::string& d) {
    for (const char* sub : {"c", "e", "nas"}) fs::create_directories(d + "/" + sub);
    Result<platform::VolumeMap> m = platform::VolumeMap::Parse(fmt::format(R"([
      {{"volume": "E:", "path": "{0}/e", "label": "Backup"}},
      {{"volume": "C:", "path": "{0}/c"}},
      {{"volume": "\\\\nas\\store", "path": "{0}/nas"}}
    ])", d));
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : platform::VolumeMap();
  }
  void Mkdir(const std::string& rel) const { fs::create_directories(dir_ / rel); }
  void Touch(const std::string& rel) const { std::ofstream(dir_ / rel) << "x"; }

  testsupport::TempDir dir_;
  platform::ScopedVolumeMap map_;
};

std::string Json(const live::Browse& b) {
  JsonWriter w;
  b.WriteJson(w);
  return w.str();
}

TEST_F(BrowseTest, BlankPathListsTheVolumesByMountPoint) {
  for (const std::string path : {"", "  \t"}) {
    live::Browse b = BrowseDirectory(path, 2);
    ASSERT_EQ(b.Entries.size(), 2u);
    EXPECT_EQ(b.Entries[0].Name, "C:\\");
    EXPECT_EQ(b.Entries[0].Path, "C:\\");
    EXPECT_EQ(b.Entries[1].Name, "E:\\ Backup");
    EXPECT_EQ(b.Entries[1].Path, "E:\\");
    // Both folders are empty at this point, so the hint for a volume does not come from looking
    // inside it.
    EXPECT_TRUE(b.Entries[0].HasDirs && b.Entries[1].HasDirs);
    EXPECT_EQ(b.Path, "");
    EXPECT_EQ(b.Parent, "");
    EXPECT_TRUE(b.Error.empty());
    // The volumes' own listings come along.
    ASSERT_EQ(b.Prefetch.size(), 2u);
    EXPECT_EQ(b.Prefetch[1].Path, "E:\\");
  }
}

TEST(BrowsePathTest, CleansAndFindsTheParent) {
  // In the third case the first .. leaves Data and the second stops at the drive root, which gives
  // C:\x. A share's root is server and share together: .. stops there too, and as a parent it is
  // spelled with a trailing separator.
  struct Case {
    const char* in;
    const char* path;
    const char* parent;
  } cases[] = {
      {"C:/Data/", "C:\\Data", "C:\\"},
      {"C:\\", "C:\\", ""},
      {"C:\\Data\\..\\..\\x", "C:\\x", "C:\\"},
      {"C:\\Data\\\\a//b\\.\\", "C:\\Data\\a\\b", "C:\\Data\\a"},
      {"\\\\srv\\share\\..\\..", "\\\\srv\\share", ""},
      {"\\\\srv\\share\\a\\", "\\\\srv\\share\\a", "\\\\srv\\share\\"},
  };
  for (const Case& c : cases) {
    std::string p = cleanBrowsePath(c.in);
    EXPECT_EQ(p, c.path) << c.in;
    EXPECT_EQ(browseParent(p), c.parent) << c.in;
  }
}

TEST_F(BrowseTest, ListsFoldersOnlySortedByLowerCaseName) {
  for (const char* d : {"c/Data/b", "c/Data/A/x", "c/Data/C", "c/Data/Files"}) Mkdir(d);
  Touch("c/Data/a-file");
  Touch("c/Data/Files/one");
  live::Browse b = BrowseDirectory("  C:/Data/  ", 1);
  EXPECT_EQ(b.Path, "C:\\Data");
  EXPECT_EQ(b.Parent, "C:\\");
  ASSERT_EQ(b.Entries.size(), 4u);
  // Byte order would give A, C, Files, b; comparing lower-case names puts b second. a-file is
  // missing because it is not a folder.
  const char* names[] = {"A", "b", "C", "Files"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(b.Entries[i].Name, names[i]);
    EXPECT_EQ(b.Entries[i].Path, std::string("C:\\Data\\") + names[i]);
  }
  EXPECT_TRUE(b.Entries[0].HasDirs);
  EXPECT_FALSE(b.Entries[1].HasDirs);
  EXPECT_FALSE(b.Entries[3].HasDirs);  // files only
  EXPECT_FALSE(b.Truncated);

  live::Browse files = BrowseDirectory("C:\\Data\\Files", 1);
  EXPECT_TRUE(files.Error.empty());
  EXPECT_TRUE(files.Entries.empty());
  // Having no sub-folders is not an error, and the entries are then written as null, not as an
  // empty array.
  EXPECT_NE(Json(files).find("\"entries\":null"), std::string::npos) << Json(files);
}

TEST_F(BrowseTest, ManyFoldersAreCutAtTheLimit) {
  // Even numbers get d and odd ones D. Sorted without regard to case, the 400 kept run from d000
  // to D399; byte order would put all 225 D names first.
  for (int i = 0; i < 450; ++i) Mkdir(fmt::format("c/Big/{}{:03}", i % 2 ? "D" : "d", i));
  live::Browse b = BrowseDirectory("C:\\Big", 1);
  ASSERT_EQ(b.Entries.size(), browseLimit);
  EXPECT_TRUE(b.Truncated);
  EXPECT_EQ(b.Entries.front().Name, "d000");
  EXPECT_EQ(b.Entries[1].Name, "D001");
  EXPECT_EQ(b.Entries.back().Name, "D399");
}

// Folders with long names, 401 in every folder of a tree: a deep listing
// stays within its byte bound, and a root whose entries alone pass it is
// cut and marked truncated.
TEST_F(BrowseTest, ListingsStayWithinTheirBytes) {
  const std::string name(100, 'n');
  // Gives 401 names, one past browseLimit, or fewer when the caller asks for less. As the stat
  // below calls everything a folder, the tree has no end and the listing must stop by its own
  // bounds.
  browseReadDir = [&](std::string_view, size_t limit) -> Result<std::vector<std::string>> {
    std::vector<std::string> names;
    for (size_t i = 0; i < std::min<size_t>(401, limit); ++i) {
      names.push_back(fmt::format("{}{:03}", name, i));
    }
    return names;
  };
  browseStat = [](std::string_view) -> Result<platform::FileAttributes> {
    platform::FileAttributes a;
    a.folder = true;
    return a;
  };
  // An entry's name and path take about 216 bytes here and 321 one level down, so 400 of each come
  // to about 86 KB and 128 KB before keys: the root and one listing fit into 256 KiB, a second
  // does not.
  live::Browse deep = BrowseDirectory("C:\\Tree", 2);
  EXPECT_LE(Json(deep).size(), browseBytes);
  EXPECT_EQ(deep.Entries.size(), browseLimit);
  EXPECT_FALSE(deep.Prefetch.empty());
  EXPECT_LT(deep.Prefetch.size(), browsePrefetchListings);
  EXPECT_EQ(deep.Prefetch.front().Entries.size(), browseLimit);

  // Each path now repeats the 3,000 x, so an entry passes 3,200 bytes and about 80 fit. The lower
  // bound, little more than one entry under the limit, shows that no more is cut than needed.
  live::Browse longer = BrowseDirectory("C:\\" + std::string(3000, 'x'), 2);
  EXPECT_LE(Json(longer).size(), browseBytes);
  EXPECT_GT(Json(longer).size(), browseBytes - 4096);
  EXPECT_TRUE(longer.Truncated);
  EXPECT_LT(longer.Entries.size(), browseLimit);
  EXPECT_FALSE(longer.Entries.empty());
  EXPECT_EQ(longer.Entries.front().Name, name + "000");
  EXPECT_TRUE(longer.Prefetch.empty());
}

TEST_F(BrowseTest, UnreadableFoldersGiveTheirReason) {
  EXPECT_EQ(BrowseDirectory("C:\\gone", 2).Error, "that folder is not there any more");
  Mkdir("c/locked/inner");
  // Refuses one exact path and reads the others for real, so the refusal meets both the folder's
  // own listing and the look inside it from C:\.
  browseReadDir = [](std::string_view p, size_t limit) -> Result<std::vector<std::string>> {
    if (p == "C:\\locked") return Fail(Error::Of(platform::WinError{platform::kErrorAccessDenied}));
    return platform::ListFolder(p, limit);
  };
  live::Browse b = BrowseDirectory("C:\\locked", 2);
  EXPECT_EQ(b.Error, "this account cannot read that folder");
  EXPECT_TRUE(b.Entries.empty());
  EXPECT_EQ(b.Path, "C:\\locked");
  // Seen from above, a folder that cannot be read has no sub-folders.
  live::Browse up = BrowseDirectory("C:\\", 1);
  ASSERT_EQ(up.Entries.size(), 1u);
  EXPECT_FALSE(up.Entries[0].HasDirs);
}

TEST_F(BrowseTest, DepthPrefetchesAtMostSixtyListings) {
  for (int i = 0; i < 100; ++i) Mkdir(fmt::format("c/Wide/w{:03}/sub", i));
  EXPECT_TRUE(BrowseDirectory("C:\\Wide", 1).Prefetch.empty());
  EXPECT_TRUE(BrowseDirectory("C:\\Wide", -5).Prefetch.empty());
  live::Browse b = BrowseDirectory("C:\\Wide", 2);
  EXPECT_EQ(b.Entries.size(), 100u);
  ASSERT_EQ(b.Prefetch.size(), browsePrefetchListings);
  for (size_t i = 0; i < b.Prefetch.size(); ++i) {
    // The prefetch follows the order of the entries: w000 to w059 are kept, the other 40 dropped.
    EXPECT_EQ(b.Prefetch[i].Path, fmt::format("C:\\Wide\\w{:03}", i));
    EXPECT_EQ(b.Prefetch[i].Entries.size(), 1u);
    EXPECT_TRUE(b.Prefetch[i].Prefetch.empty());
  }

  // A chain deeper than the limit, and a link back up, stop at 60 as well.
  std::string chain = "c/Deep";
  for (int i = 0; i < 70; ++i) chain += "/n";
  Mkdir(chain);
  ASSERT_EQ(::symlink((dir_ / "c/Deep").c_str(), (dir_ / "c/Deep/loop").c_str()), 0);
  // The chain is 70 deep, ten past the limit, and loop leads back to its top, so with links
  // followed the tree is endless and the count has to stop the walk, whatever the depth asked for.
  live::Browse deep = BrowseDirectory("C:\\Deep", INT_MAX);
  EXPECT_EQ(deep.Prefetch.size(), browsePrefetchListings);
  for (const live::Browse& p : deep.Prefetch) EXPECT_TRUE(p.Path.starts_with("C:\\Deep\\"));
}

TEST_F(BrowseTest, BadPathsGiveAListingOrAnErrorWithinARoot) {
  Mkdir("c/x");
  Touch("c/file");
  ASSERT_EQ(::symlink((dir_ / "c/missing").c_str(), (dir_ / "c/dangling").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "c/self").c_str(), (dir_ / "c/self").c_str()), 0);
  // Neither name is valid UTF-8. The file is passed over like other files; the folder is listed,
  // its bad byte written to JSON as U+FFFD.
  Touch(std::string("c/x/bad\xff") + "name");
  Mkdir(std::string("c/x/dir\xfe"));
  const std::string cases[] = {"..",
                               "C:\\..\\..\\x",
                               "\\\\srv\\share\\..\\..",
                               "\\\\nas\\store\\..\\..\\..",
                               "C:/x\\..//x",
                               "C:\\a b\\",
                               std::string("C:\\x\0..\\..", 9),
                               std::string(32 * 1024, 'a'),
                               "C:\\" + std::string(32 * 1024, 'b'),
                               "C:\\file",
                               "relative\\path",
                               "\\rooted",
                               "Q:\\",
                               "C:\\dangling",
                               "C:\\self"};
  for (const std::string& c : cases) {
    live::Browse b = BrowseDirectory(c, 3);
    // Either outcome is accepted, but a listing has to stay under a mapped root, and an error has
    // to come without entries.
    if (b.Error.empty()) {
      EXPECT_TRUE(b.Path.starts_with("C:\\") || b.Path.starts_with("\\\\nas\\store")) << c;
    } else {
      EXPECT_TRUE(b.Entries.empty()) << c;
    }
  }
  live::Browse x = BrowseDirectory("C:\\..\\..\\x", 1);
  EXPECT_EQ(x.Path, "C:\\x");
  ASSERT_EQ(x.Entries.size(), 1u);
  EXPECT_NE(Json(x).find("dir\\ufffd"), std::string::npos) << Json(x);
  EXPECT_FALSE(BrowseDirectory("relative\\path", 1).Error.empty());
  EXPECT_FALSE(BrowseDirectory("C:\\file", 1).Error.empty());
}

TEST(HypervPresentTest, NeedsTheManagerAndVmms) {
  platform::ConnectFunc saved = platform::connectServiceManager;
  struct Case {
    const char* service;
    bool fail_connect;
    bool want;
  } cases[] = {{"vmms", false, true}, {"other", false, false}, {"vmms", true, false}};
  for (const Case& c : cases) {
    auto f = std::make_shared<platform::FakeServiceControl>();
    f->name = c.service;
    if (c.fail_connect) f->fail["connect"] = Error::Of(platform::WinError{platform::kErrorAccessDenied});
    platform::connectServiceManager = f->Connector();
    EXPECT_EQ(hypervPresent(), c.want) << c.service;
    // Handles must balance on each way out: the manager is closed whenever it was opened, also
    // when vmms is missing, and the service just when it was opened.
    EXPECT_EQ(f->Count("close manager"), c.fail_connect ? 0 : 1);
    EXPECT_EQ(f->Count("close service"), c.want ? 1 : 0);
  }
  platform::connectServiceManager = saved;
}

TEST(HypervPresentTest, AsksTheServiceManagerStandIn) {
  testsupport::TempDir dir;
  testsupport::EnvOverride env(platform::kServiceManagerEnv, dir / "services");
  EXPECT_FALSE(hypervPresent());
  auto m = platform::connectServiceManager(platform::kScManagerAllAccess);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE((*m)->Create({.name = "vmms", .command_line = "vmms.exe"}).has_value());
  EXPECT_TRUE(hypervPresent());
  // Full access is refused to a caller without administrator rights.
  dir.Write("services/faults.json", R"({"not_admin": true})");
  // vmms is still registered, so this false comes from the refused access and not from a missing
  // service.
  EXPECT_FALSE(hypervPresent());
}

}  // namespace
}  // namespace vellbrim::cli
