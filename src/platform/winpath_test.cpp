/*
 * Pins how Windows paths are split, cleaned, joined, taken apart and compared, through tables of
 * inputs and exact expected strings. Most rows are pure text; the host test also installs a volume
 * map and reads the working directory. The SplitRoot table settles where a root ends, and the
 * later tables show what follows from that: ".." stops at a rooted path's root, and RelPath fails
 * between different roots. Functions that take either form get Windows and host paths side by
 * side.
 */
#include "platform/winpath.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/volumes.h"

namespace vellbrim::platform {
namespace {

// Inputs are written with "/" where that reads better; both separate.
TEST(WinPath, SplitRoot) {
  // In every row root and rest put together give back path byte for byte, so the split must not
  // change case, separators or dots. A row of kind kNone may still have a root: "\\srv" without a
  // share keeps its server there.
  struct Case {
    std::string path;
    RootKind kind;
    std::string root;
    std::string rest;
  };
  // The digits are lower-case except the final A, so the volume row needs a match that takes hex
  // digits in both cases.
  const std::string guid = "Volume{0d5c1e2a-8f3b-4c6d-9e7f-11223344556A}";
  const Case cases[] = {
      {"C:\\x", RootKind::kDrive, "C:", "\\x"},
      {"c:x", RootKind::kDrive, "c:", "x"},
      {"\\\\?\\C:\\x", RootKind::kDrive, "\\\\?\\C:", "\\x"},
      {"\\\\srv\\share\\x", RootKind::kShare, "\\\\srv\\share", "\\x"},
      {"//srv/share", RootKind::kShare, "//srv/share", ""},
      {"\\\\?\\unc\\srv\\share\\x", RootKind::kShare, "\\\\?\\unc\\srv\\share", "\\x"},
      {"\\\\srv", RootKind::kNone, "\\\\srv", ""},
      {"\\\\srv\\..\\x", RootKind::kNone, "\\\\srv", "\\..\\x"},
      {"\\\\\\x", RootKind::kNone, "", "\\\\\\x"},
      {"\\\\?\\" + guid + "\\x", RootKind::kVolume, "\\\\?\\" + guid, "\\x"},
      {"\\\\?\\Volume{not-a-guid}\\x", RootKind::kDevice, "\\\\?\\Volume{not-a-guid}", "\\x"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12\\x", RootKind::kShadowCopy,
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12", "\\x"},
      {"//?/globalroot/device/harddiskvolumeshadowcopy3", RootKind::kShadowCopy,
       "//?/globalroot/device/harddiskvolumeshadowcopy3", ""},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy\\x", RootKind::kDevice,
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy", "\\x"},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\x", RootKind::kDevice,
       "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2", "\\x"},
      {"\\\\.\\C:", RootKind::kDevice, "\\\\.\\C:", ""},
      {"\\\\?\\UNC\\srv", RootKind::kNone, "\\\\?\\UNC", "\\srv"},
      {"\\\\?\\GLOBALROOT\\Device\\..\\x", RootKind::kNone, "\\\\?\\GLOBALROOT",
       "\\Device\\..\\x"},
      {"\\x", RootKind::kNone, "", "\\x"},
      {"x/y", RootKind::kNone, "", "x/y"},
      {"", RootKind::kNone, "", ""},
  };
  // The kind depends on the whole name: HarddiskVolumeShadowCopy12 is a shadow copy, but the same
  // name without its number is only a device. A ".." where a share or device name belongs gives
  // kNone, so a root never contains a step upwards.
  for (const Case& c : cases) {
    // The three checks print only the differing fields; the trace adds the path, so a failure can
    // be tied to its row.
    SCOPED_TRACE(c.path);
    PathRoot r = SplitRoot(c.path);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.root, c.root);
    EXPECT_EQ(r.rest, c.rest);
  }
}

// With a rooted path, surplus ".." elements are dropped: in "C:/a/../../b" the first removes "a",
// the second finds nothing left, and "C:\b" remains. "C:a\..\..\b" is relative to the drive's
// current folder, so its second ".." has to stay, as "C:..\b".
TEST(WinPath, Clean) {
  const std::string copy3 = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3";
  // A shadow copy's root is as firm as a drive's. The ".." after copy 3 can't reach copy 4; that
  // name ends up as an ordinary folder below copy 3.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"c:/", "c:\\"},
      {"C:\\a\\.\\b\\\\c\\", "C:\\a\\b\\c"},
      {"C:/a/../../b", "C:\\b"},
      {"C:\\..", "C:\\"},
      {"C:a\\..\\..\\b", "C:..\\b"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"//srv/share/", "\\\\srv\\share\\"},
      {"\\\\srv\\share\\a\\..\\..\\b", "\\\\srv\\share\\b"},
      {"\\\\srv", "\\\\srv"},
      {"\\\\?\\C:\\a\\..\\..", "\\\\?\\C:\\"},
      {"\\\\?\\UNC\\srv\\share\\..\\x", "\\\\?\\UNC\\srv\\share\\x"},
      {copy3, copy3},
      {copy3 + "\\..\\HarddiskVolumeShadowCopy4\\x", copy3 + "\\HarddiskVolumeShadowCopy4\\x"},
      {"\\a\\..\\..\\b", "\\b"},
      {"\\\\\\a", "\\a"},
      {"a/./b/", "a\\b"},
      {"a\\..\\..\\b", "..\\b"},
      {"..\\a\\..", ".."},
      {"a\\..", "."},
      {"a\\..\\c:\\x", ".\\c:\\x"},  // not the drive c:
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

// The form decides the separator. "C:/Restore/./a.txt" has a drive letter and comes out with "\",
// while "out/./file" keeps "/", where Clean would turn it into "\".
TEST(WinPath, CleanPathInEitherForm) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"out/./file", "out/file"},
      {"out/dir/", "out/dir"},
      {"/", "/"},
      {"C:/Restore/./a.txt", "C:\\Restore\\a.txt"},
      {"C:\\Restore\\", "C:\\Restore"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// The text after the last separator is cut off even when it is empty, so "/var/vellbrim/logs/"
// gives the logs folder itself. "D:\logs" must give "D:\" with its separator, since a bare "D:"
// means the current folder on that drive.
TEST(WinPath, DirPathInEitherForm) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"/var/vellbrim/logs", "/var/vellbrim"},
      {"/var/vellbrim/logs/", "/var/vellbrim/logs"},
      {"config.json", "."},
      {"conf/config.json", "conf"},
      {"/logs", "/"},
      {"D:\\logs", "D:\\"},
      {"D:\\logs\\", "D:\\logs"},
      {"C:\\ProgramData\\vellbrim\\config.json", "C:\\ProgramData\\vellbrim"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirPath(c.in), c.want) << c.in;
}

TEST(WinPath, Join) {
  // An initializer_list only points at its elements. Here those arrays live as long as the table
  // and the views point at literals, so the rows stay valid throughout the loop.
  struct Case {
    std::initializer_list<std::string_view> elems;
    std::string want;
  };
  // No separator is put after a bare "C:", because "C:\a" would name another place than "C:a".
  // Empty elements are skipped, and if nothing else is given the result is "" and not ".".
  const Case cases[] = {
      {{"C:\\ProgramData\\", "vellbrim", "config.json"}, "C:\\ProgramData\\vellbrim\\config.json"},
      {{"C:", "a"}, "C:a"},
      {{"C:", "\\a"}, "C:\\a"},
      {{"C:\\", "\\a"}, "C:\\a"},
      {{"\\", "\\srv", "share"}, "\\srv\\share"},  // never a share path made of parts
      {{"\\\\srv\\share", "x\\..\\..\\y"}, "\\\\srv\\share\\y"},
      {{"", "a", ""}, "a"},
      {{"", ""}, ""},
  };
  // The message reads the first element, so each row needs at least one.
  for (const Case& c : cases) EXPECT_EQ(Join(c.elems), c.want) << *c.elems.begin();
}

TEST(WinPath, DirAndBase) {
  struct Case {
    std::string path;
    std::string dir;
    std::string base;
  };
  const std::string copy3 = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3";
  // Dir keeps what stands before the last separator, while Base ignores trailing ones. For
  // "C:/a/../b/c/" that gives "C:\b\c" and "c", so the two don't simply join back into the path. A
  // bare root has the base "\".
  const Case cases[] = {
      {"C:\\a\\b", "C:\\a", "b"},
      {"C:/a/../b/c/", "C:\\b\\c", "c"},
      {"C:\\a", "C:\\", "a"},
      {"C:\\", "C:\\", "\\"},
      {"C:", "C:.", "\\"},
      {"C:x", "C:.", "x"},
      {"\\\\srv\\share\\a", "\\\\srv\\share\\", "a"},
      {"\\\\srv\\share", "\\\\srv\\share", "\\"},
      {copy3 + "\\x", copy3 + "\\", "x"},
      {copy3, copy3, "\\"},
      {"a\\b\\", "a\\b", "b"},
      {"x", ".", "x"},
      {"", ".", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dir(c.path), c.dir) << c.path;
    EXPECT_EQ(Base(c.path), c.base) << c.path;
  }
}

// Windows-form paths go through the volume map; any other path is the
// host's own.
TEST(WinPath, HostForms) {
  for (std::string_view p : {"C:\\x", "c:", "C:x", "\\\\srv\\share", "\\\\?\\C:\\x"}) {
    EXPECT_TRUE(IsWindowsForm(p)) << p;
  }
  // "//srv/share" is a share to SplitRoot but a host path here, as a POSIX path may begin with two
  // slashes. "1:\x" fails because a drive must be a letter.
  for (std::string_view p : {"/tmp/x", "//srv/share", "x", "1:\\x", ""}) {
    EXPECT_FALSE(IsWindowsForm(p)) << p;
  }

  VolumeMap m;
  // The check passes when Put reports no error. D: is the only volume in this map, which is why
  // the C: lookup below has to fail.
  ASSERT_FALSE(m.Put(Volume{.volume = "D:", .path = "/srv/d", .filesystem = "NTFS", .serial = 1}));
  ScopedVolumeMap scoped(m);
  // The drive is found without regard to case: "d:" leads to "/srv/d", and the rest follows with
  // its separators turned to "/".
  EXPECT_EQ(HostFile("d:\\ProgramData\\x.json").value(), "/srv/d/ProgramData/x.json");
  EXPECT_EQ(HostFile("/etc/x.json").value(), "/etc/x.json");
  EXPECT_FALSE(HostFile("C:\\x.json"));

  EXPECT_EQ(JoinPath("D:\\ProgramData\\", "vellbrim"), "D:\\ProgramData\\vellbrim");
  EXPECT_EQ(JoinPath("/var/lib/", "vellbrim"), "/var/lib/vellbrim");
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  EXPECT_EQ(JoinPath("", "vellbrim"), "vellbrim");

  EXPECT_EQ(AbsoluteFolder("D:\\vellbrim\\config.json"), "D:\\vellbrim");
  EXPECT_EQ(AbsoluteFolder("/etc/vellbrim/../x.json"), "/etc");
  // getcwd answers null when the directory doesn't fit the buffer, so the test stops before it
  // would read unset text.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(AbsoluteFolder("config.json"), std::string(cwd));
}

TEST(WinPath, VolumeName) {
  struct Case {
    // Separators are made uniform but case is kept: "//srv/Share/x" gives "\\srv\Share". A server
    // without a share has no volume name, although SplitRoot reports a root for it.
    std::string_view p, want;
  } cases[] = {
      {"C:\\Data", "C:"},
      {"c:", "c:"},
      {"C:rel", "C:"},
      {"//srv/Share/x", "\\\\srv\\Share"},
      {"\\\\?\\C:\\x", "\\\\?\\C:"},
      {"\\\\?\\UNC\\srv\\share\\x", "\\\\?\\UNC\\srv\\share"},
      {"\\\\.\\C:", "\\\\.\\C:"},
      {"\\\\srv", ""},
      {"\\x", ""},
      {"rel\\x", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(VolumeName(c.p), c.want) << c.p;
}

TEST(WinPath, RelPath) {
  struct Case {
    // Names are compared whole and without case, and the result keeps the target's spelling.
    // "C:\Database" is therefore not below "C:\Data". Going from "..\a" to "b" fails because the
    // name of the folder to come back down into is unknown.
    std::string_view base, target, want;  // want "" means it fails
  } cases[] = {
      {"C:\\Data", "c:\\DATA\\Sub\\File.txt", "Sub\\File.txt"},
      {"C:/Data/", "C:\\Data", "."},
      {"C:\\Data\\a", "C:\\Data\\b\\c", "..\\b\\c"},
      {"C:\\Data", "C:\\Database\\x", "..\\Database\\x"},
      {"\\\\SRV\\share", "//srv/Share/d/./e", "d\\e"},
      {"a\\b", "a\\c", "..\\c"},
      {"C:\\Data", "D:\\Data\\x", ""},
      {"C:\\Data", "C:Data\\x", ""},
      {"..\\a", "b", ""},
      {"\\\\srv\\a\\x", "\\\\srv\\b\\x", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = RelPath(c.base, c.target);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.base << " " << c.target;
    } else {
      // ASSERT leaves the test here, since reading the value of a failed result below would be
      // invalid.
      ASSERT_TRUE(got) << c.base << " " << c.target << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.base << " " << c.target;
    }
  }
}

}  // namespace
}  // namespace vellbrim::platform
