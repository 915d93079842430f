/*
 * Checks the path mappings with tables of inputs and expected strings, then runs ReadArrivedTree
 * and JournalStart against real temporary files. The tables need no disk. The ArrivedTree fixture
 * maps a drive and a shadow-copy device onto two temporary folders, so that paths in Windows form
 * reach ordinary files. The journal test opens a catalogue of its own.
 */
#include "dirbackup/readpath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "dirbackup/catalog.h"
#include "platform/volumes.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {
namespace {

constexpr char kShadow[] = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4";

TEST(ReadPaths, ReadPath) {
  // Ends in a separator on purpose: the results must not show a doubled '\'.
  const std::string snap = std::string(kShadow) + "\\Data\\";
  struct Case {
    std::string live_root, read_root, path, want;
  } cases[] = {
      {"C:\\Data", "", "C:/Data/a.txt", "C:/Data/a.txt"},
      {"C:\\Data", " \t", "C:\\Data\\a.txt", "C:\\Data\\a.txt"},
      {"C:\\Data", snap, "C:/Data/sub/a.txt", std::string(kShadow) + "\\Data\\sub\\a.txt"},
      {"C:\\Data", snap, "C:/Data", std::string(kShadow) + "\\Data"},
      {"C:\\Data", "//?/GLOBALROOT/Device/HarddiskVolumeShadowCopy4/Data//", "c:/DATA/Sub/A.txt",
       std::string(kShadow) + "\\Data\\Sub\\A.txt"},
      {"C:\\Data", "D:\\snap\\Data", "C:/Data/sub/a.txt", "D:/snap/Data/sub/a.txt"},
      {"C:\\Data", "D:\\snap\\Data\\", "C:/Data", "D:/snap/Data"},
      {"c:\\data", "D:\\snap\\Data", "C:/Data/Sub/a.txt", "D:/snap/Data/Sub/a.txt"},
      {"C:\\Data", snap, "C:/Other/a.txt", "C:/Other/a.txt"},
      {"C:\\Data", snap, "C:/Database/a.txt", "C:/Database/a.txt"},
  };
  // The cases cover blank read roots, both separator styles, roots that differ in case, the root
  // itself, and paths outside it. C:/Database shares its first letters with C:\Data but is no
  // child of it, so it must come back unchanged.
  for (const Case& c : cases) {
    EXPECT_EQ(ReadPath(c.live_root, c.read_root, c.path), c.want) << c.read_root << " " << c.path;
  }
}

TEST(ReadPaths, ReadBaseAndDevicePaths) {
  // The input mixes separators and ends in two of them; for a device path all trailing ones go.
  EXPECT_EQ(readBase("//?/GLOBALROOT/Device/X\\\\").base, "\\\\?\\GLOBALROOT\\Device\\X");
  EXPECT_EQ(readBase("\\\\.\\C:\\").separator, '\\');
  EXPECT_EQ(readBase("D:\\snap\\").base, "D:/snap");
  EXPECT_EQ(readBase("D:\\snap\\").separator, '/');
  EXPECT_EQ(readBase("D:\\").base, "D:");
  // The shortest accepted form is four characters, and the two kinds of separator may be mixed.
  for (std::string_view p : {"\\\\?\\", "//./", "\\/?/C:", "\\\\.\\PhysicalDrive0"}) {
    EXPECT_TRUE(isDevicePath(p)) << p;
  }
  // In turn: one character short, a share name in third place, a drive path, a letter where '?' or
  // '.' belongs, and a single leading separator.
  for (std::string_view p : {"\\\\?", "\\\\srv\\share", "C:\\", "\\\\x\\", "/?/a"}) {
    EXPECT_FALSE(isDevicePath(p)) << p;
  }
}

TEST(ReadPaths, LivePath) {
  const std::string snap = std::string(kShadow) + "\\Data\\";
  struct Case {
    std::string live_root, read_root, path, want;
    bool ok;
  } cases[] = {
      {"C:\\Data", "  ", "X:\\anything", "X:\\anything", true},
      {"C:\\Data\\", snap, std::string(kShadow) + "\\Data\\sub\\a.txt", "C:/Data/sub/a.txt", true},
      {"C:\\Data", snap, std::string(kShadow) + "\\data", "C:/Data", true},
      {"c:\\data", "D:\\Snap", "d:/snap/Sub/A.txt", "c:/data/Sub/A.txt", true},
      {"C:\\", "D:\\Snap", "D:\\Snap\\x", "C:/x", true},
      {"C:\\Data", snap, std::string(kShadow) + "\\Other\\a.txt", "", false},
      {"C:\\Data", "D:\\Snap", "D:\\Snapshot\\a.txt", "", false},
  };
  // The path is compared for failures too, so a mapping that is not ok must also leave the path
  // empty. D:\Snapshot against the root D:\Snap is such a case: a common prefix is not enough.
  for (const Case& c : cases) {
    MappedPath got = LivePath(c.live_root, c.read_root, c.path);
    EXPECT_EQ(got.ok, c.ok) << c.path;
    EXPECT_EQ(got.path, c.want) << c.path;
  }
}

TEST(ReadPaths, SnapshotToLiveAndDevice) {
  MappedPath a = SnapshotToLive(kShadow, "C:", std::string(kShadow) + "\\Data\\a.txt");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.path, "C:/Data/a.txt");
  // The top of the device maps to the drive root with its slash kept, and a volume given as "C:\"
  // does not double it.
  MappedPath top = SnapshotToLive(kShadow, "C:\\", std::string(kShadow) + "\\");
  EXPECT_TRUE(top.ok);
  EXPECT_EQ(top.path, "C:/");
  // A share works as the volume as well; its leading pair of slashes has to survive the cleaning.
  MappedPath share = SnapshotToLive(kShadow, "\\\\srv\\share", std::string(kShadow) + "\\d\\x");
  EXPECT_EQ(share.path, "//srv/share/d/x");
  // Shadow copy 5 is not below shadow copy 4, although the names differ only in the last digit.
  EXPECT_FALSE(
      SnapshotToLive(kShadow, "C:", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5\\a").ok);
  EXPECT_FALSE(SnapshotToLive(kShadow, "", std::string(kShadow) + "\\a").ok);

  EXPECT_EQ(SnapshotDevice(std::string(kShadow) + "\\Data\\a.txt"), kShadow);
  // Blanks around the path, '/' separators and a lower-case prefix are accepted, and the prefix
  // returns in upper case.
  EXPECT_EQ(SnapshotDevice(" //?/globalroot/Device/HarddiskVolumeShadowCopy4 "),
            "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4");
  // In turn: the second name is empty, nothing follows the prefix, the prefix is absent, the first
  // name is empty, and a device path that is not below GLOBALROOT.
  for (std::string_view p : {"\\\\?\\GLOBALROOT\\Device\\", "\\\\?\\GLOBALROOT\\", "C:\\Data",
                             "\\\\?\\GLOBALROOT\\\\X", "\\\\?\\C:\\Data\\x\\y"}) {
    EXPECT_EQ(SnapshotDevice(p), "") << p;
  }
}

// A shadow copy of D: as the volume map reaches it, holding Data\new.
class ArrivedTree : public ::testing::Test {
 protected:
  // The files must exist before the map is installed over their folders. Only the shadow side
  // holds Data\new, so a walk that went to the live side by mistake would not find it.
  void SetUp() override {
    for (const char* f : {"shadow/Data/new/a.txt", "shadow/Data/new/sub/b.txt", "live/Data/x"}) {
      std::filesystem::create_directories(std::filesystem::path(tmp_ / f).parent_path());
      std::ofstream(tmp_ / f) << "x";
    }
    platform::VolumeMap m;
    ASSERT_FALSE(m.Put(platform::Volume{
        .volume = "D:", .path = tmp_ / "live", .filesystem = "NTFS", .serial = 7}));
    ASSERT_FALSE(m.Put(platform::Volume{
        .volume = kShadow, .path = tmp_ / "shadow", .filesystem = "NTFS", .serial = 7}));
    map_ = std::make_unique<platform::ScopedVolumeMap>(std::move(m));
  }
  // Declared before map_, so it is destroyed after it: the mapping is gone before the folders it
  // points to are deleted.
  testsupport::TempDir tmp_;
  std::unique_ptr<platform::ScopedVolumeMap> map_;
};

TEST_F(ArrivedTree, FilesComeBackAsLivePaths) {
  Result<std::vector<std::string>> got =
      ReadArrivedTree("D:\\Data", std::string(kShadow) + "\\Data", "D:/Data/new");
  ASSERT_TRUE(got) << got.error().Message();
  // The vectors are compared whole, so the order of the walk counts as well as the names.
  EXPECT_EQ(*got, (std::vector<std::string>{"D:/Data/new/a.txt", "D:/Data/new/sub/b.txt"}));

  // Read live, the walk's own paths come back.
  Result<std::vector<std::string>> live = ReadArrivedTree("D:\\Data", "", "D:\\Data");
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_EQ(*live, (std::vector<std::string>{"D:\\Data\\x"}));

  Result<std::vector<std::string>> missing =
      ReadArrivedTree("D:\\Data", std::string(kShadow) + "\\Data", "D:/Data/gone");
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix. The error names the read-side path, because that is
  // the folder the walk was given.
  EXPECT_EQ(missing.error().Message().rfind("walk " + std::string(kShadow) + "\\Data\\gone: ", 0),
            0u)
      << missing.error().Message();
}

TEST(JournalStart, VolumeAndCursor) {
  testsupport::TempDir dir;
  Catalog cat = std::move(OpenCatalog(dir / "tree.db").value());
  // A relative path has no volume name, which ends the call early without an error.
  JournalStartResult none = JournalStart(cat, "Data\\rel");
  EXPECT_EQ(none.volume, "");
  EXPECT_FALSE(none.found);
  EXPECT_FALSE(none.err);

  JournalStartResult unrecorded = JournalStart(cat, "C:/Data");
  EXPECT_EQ(unrecorded.volume, "C:");
  EXPECT_FALSE(unrecorded.found);
  EXPECT_FALSE(unrecorded.err);

  // Stored under "c:" and looked up as "C:", so the cursor has to be found whatever the case of
  // the drive letter.
  ASSERT_FALSE(cat.SetJournalCursor("c:", 77, 4096));
  JournalStartResult found = JournalStart(cat, "C:/Data");
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.journalID, 77u);
  EXPECT_EQ(found.next, 4096);
  EXPECT_FALSE(cat.Close());
}

}  // namespace
}  // namespace vellbrim::dirbackup
