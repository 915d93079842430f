/*
 * Checks how the volume map turns Windows-form paths into host paths and back, and what it
 * refuses. Several tests share the map built by TestMap and run tables of inputs through it,
 * comparing results and error messages exactly, so a reworded message must be changed here too.
 * Others build small maps of their own for shadow copies, parse errors and the device key. The
 * last groups go through the setting and the process-wide map, which outlives a single test and is
 * therefore swapped with ScopedVolumeMap.
 */
#include "platform/volumes.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/support/env.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::platform {
namespace {

// The entries vary in spelling on purpose: a trailing separator in a name and in a host path,
// forward slashes, mixed case, a non-ASCII share, and one volume nested inside another. A failed
// parse is recorded and an empty map returned, so the tests then fail on their lookups instead of
// reading a missing value. ASSERT_TRUE cannot be used here, since it returns without a value.
VolumeMap TestMap() {
  Result<VolumeMap> m = VolumeMap::Parse(R"([
    {"volume": "C:", "path": "/srv/c", "filesystem": "NTFS", "serial": 3735928559},
    {"volume": "d:\\", "path": "/data/", "filesystem": "ReFS", "serial": 18446744073709551615},
    {"volume": "\\\\NAS\\Backups", "path": "/mnt/nas", "filesystem": "SMB"},
    {"volume": "//nas/backups/deep", "path": "/mnt/deep"},
    {"volume": "\\\\server\\ÄRCHIV", "path": "/mnt/archiv"},
    {"volume": "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12", "path": "/snap/12"}
  ])");
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : VolumeMap();
}

TEST(VolumeMap, HostPaths) {
  struct Case {
    std::string windows;
    std::string host;
  };
  // Rows pair an input with its exact host path. The bare "D:" gives "/data/" because the map's
  // own spelling is kept, while "D:\x" gives "/data/x" without a doubled slash. In
  // "\\nas\backups\deep\..\f" the ".." removes "deep" first, so the outer share wins and the
  // result is "/mnt/nas/f".
  const Case cases[] = {
      {"C:", "/srv/c"},
      {"C:\\", "/srv/c"},
      {"C:\\Users\\Ann\\a.txt", "/srv/c/Users/Ann/a.txt"},
      {"c:/Users/Ann", "/srv/c/Users/Ann"},
      {"C:\\a\\.\\b\\\\c\\", "/srv/c/a/b/c"},
      {"C:\\a\\..\\b", "/srv/c/b"},
      {"\\\\?\\C:\\long\\name", "/srv/c/long/name"},
      {"D:\\x", "/data/x"},
      {"D:", "/data/"},
      {"\\\\nas\\backups\\dir\\f", "/mnt/nas/dir/f"},
      {"//NAS/BACKUPS/f", "/mnt/nas/f"},
      {"\\\\?\\UNC\\nas\\backups\\f", "/mnt/nas/f"},
      {"\\\\nas\\backups\\Deep\\f", "/mnt/deep/f"},  // the longest volume wins
      // The volume is chosen after "." and ".." are resolved.
      {"\\\\nas\\backups\\.\\deep\\f", "/mnt/deep/f"},
      {"\\\\nas\\backups\\x\\..\\deep\\f", "/mnt/deep/f"},
      {"\\\\nas\\backups\\deep\\..\\f", "/mnt/nas/f"},
      {"\\\\SERVER\\ärchiv\\Ä", "/mnt/archiv/Ä"},    // case kept below the volume
      {"\\\\?\\globalroot\\device\\harddiskvolumeshadowcopy12\\Windows\\x", "/snap/12/Windows/x"},
  };
  VolumeMap m = TestMap();
  for (const Case& c : cases) {
    // Adds the input to failure output, since the assertions below are shared by all rows.
    SCOPED_TRACE(c.windows);
    Result<std::string> got = m.HostPath(c.windows);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.host);
  }
}

TEST(VolumeMap, Refusals) {
  struct Case {
    std::string windows;
    std::string error;
  };
  // Messages quote the path as given, not as resolved. "\\nas\backupsX\f" shows that names must
  // match whole, not by leading characters, and "C:foo" that a drive without a separator after it
  // is no root. The NUL row passes the length 6 (C, colon, backslash, a, NUL, b); without it the
  // string would end at the NUL and become the valid path "C:\a".
  const Case cases[] = {
      {"E:\\x", "volume map: no volume holds \"E:\\x\""},
      {"\\\\other\\share\\x", "volume map: no volume holds \"\\\\other\\share\\x\""},
      {"\\\\nas\\backupsX\\f", "volume map: no volume holds \"\\\\nas\\backupsX\\f\""},
      {"C:foo", "volume map: no volume holds \"C:foo\""},
      {"relative\\x", "volume map: no volume holds \"relative\\x\""},
      {"\\x", "volume map: no volume holds \"\\x\""},
      {"", "volume map: no volume holds \"\""},
      {"C:\\..\\etc", "volume map: \"C:\\..\\etc\" leads above its volume root"},
      {"C:/a/../../etc", "volume map: \"C:/a/../../etc\" leads above its volume root"},
      {"\\\\nas\\backups\\..\\other", "volume map: \"\\\\nas\\backups\\..\\other\" leads above its volume root"},
      {std::string("C:\\a\0b", 6), "volume map: path holds a NUL character"},
  };
  VolumeMap m = TestMap();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows);
    Result<std::string> got = m.HostPath(c.windows);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// Each shadow copy is a volume of its own: no ".." after a copy's name
// reaches a sibling copy or the host folder above.
TEST(VolumeMap, ShadowCopiesAreSeparateVolumes) {
  // One device name is a leading part of the other, so a match by characters would let ShadowCopy1
  // claim paths that belong to ShadowCopy12.
  Result<VolumeMap> m = VolumeMap::Parse(R"([
    {"volume": "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1", "path": "/snap/1"},
    {"volume": "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12", "path": "/snap/12"}
  ])");
  ASSERT_TRUE(m) << m.error().Message();
  const std::string copy1 = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";
  const std::string copy12 = copy1 + "2";
  EXPECT_EQ(m->HostPath(copy12 + "\\a\\..\\b").value(), "/snap/12/b");
  EXPECT_EQ(m->HostPath(copy1 + "\\x").value(), "/snap/1/x");
  EXPECT_EQ(m->VolumeOf(copy12).value().path, "/snap/12");
  // In the second path "a" goes one level down, the first ".." comes back to the copy's root and
  // the second would rise above it, so the path is refused. The first and third would name a real
  // sibling volume if the device name itself could be climbed.
  for (std::string escape :
       {copy12 + "\\..\\HarddiskVolumeShadowCopy1\\x", copy12 + "\\a\\..\\..\\x",
        copy1 + "\\..\\HarddiskVolumeShadowCopy12", copy12 + "/../../../etc"}) {
    SCOPED_TRACE(escape);
    Result<std::string> got = m->HostPath(escape);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().Message(), "volume map: \"" + escape + "\" leads above its volume root");
  }
  // The device folder above the copies is no volume (nor a volume name).
  EXPECT_FALSE(m->HostPath("\\\\?\\GLOBALROOT\\Device\\..\\Device\\HarddiskVolumeShadowCopy1\\x"));
  // Dots inside the root are not folded away: this path and the one before it would both reduce to
  // the name of copy 1, yet neither is accepted.
  EXPECT_FALSE(m->HostPath("\\\\?\\GLOBALROOT\\Device\\.\\HarddiskVolumeShadowCopy1\\x"));
}

TEST(VolumeMap, VolumeOfGivesFileSystemAndSerial) {
  VolumeMap m = TestMap();
  Result<Volume> c = m.VolumeOf("c:\\Windows");
  ASSERT_TRUE(c) << c.error().Message();
  // The name comes back as the map spells it, not as the caller typed it.
  EXPECT_EQ(c->volume, "C:");
  EXPECT_EQ(c->filesystem, "NTFS");
  EXPECT_EQ(c->serial, 3735928559u);
  // The largest 64-bit value must survive parsing whole; going through a signed integer or a
  // double would change it.
  EXPECT_EQ(m.VolumeOf("D:\\").value().serial, UINT64_MAX);
  EXPECT_EQ(m.VolumeOf("\\\\nas\\backups").value().filesystem, "SMB");
  // Defaults for the optional keys.
  EXPECT_EQ(m.VolumeOf("\\\\nas\\backups\\deep").value().filesystem, "NTFS");
  // The nested entry sits below a share declared as SMB but takes the plain defaults, NTFS and 0:
  // nothing is inherited from the enclosing volume.
  EXPECT_EQ(m.VolumeOf("\\\\nas\\backups\\deep").value().serial, 0u);
  EXPECT_FALSE(m.VolumeOf("Z:\\"));
}

TEST(VolumeMap, PutReplacesTheSameVolume) {
  VolumeMap m = VolumeMap::Default();
  EXPECT_EQ(m.HostPath("C:\\etc").value(), "/etc");
  EXPECT_EQ(m.VolumeOf("C:").value().serial, kDefaultVolumeSerial);
  // An Error tests true when it holds a failure, the reverse of Result, so ASSERT_FALSE here means
  // that Put succeeded. "c:\" and "C:" are the same name, which is why the size stays 1 below.
  ASSERT_FALSE(m.Put(Volume{.volume = "c:\\", .path = "/srv/c", .filesystem = "ReFS", .serial = 7}));
  EXPECT_EQ(m.volumes().size(), 1u);
  EXPECT_EQ(m.HostPath("C:\\etc").value(), "/srv/c/etc");
  EXPECT_EQ(m.VolumeOf("C:").value().filesystem, "ReFS");
}

TEST(VolumeMap, ParseErrors) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Entries are counted from 0 in the messages. Faults in a key's type name the entry, while a bad
  // root or a relative "path" names the volume. The last row shows that Parse refuses a repeated
  // name, where Put would replace the earlier volume.
  const Case cases[] = {
      {"{",
       "volume map: not valid JSON: line 1, column 2: syntax error while parsing object key - "
       "unexpected end of input; expected string literal"},
      {R"({"volume": "C:"})", "volume map: not a list of volumes"},
      {R"([1])", "volume map: entry 0: not an object"},
      {R"([{"path": "/x"}])", "volume map: entry 0: \"volume\" must be a non-empty string"},
      {R"([{"volume": "C:"}])", "volume map: entry 0: \"path\" must be a non-empty string"},
      {R"([{"volume": "C:", "path": 5}])", "volume map: entry 0: \"path\" must be a non-empty string"},
      {R"([{"volume": "C:", "path": "/x", "filesystem": 1}])",
       "volume map: entry 0: \"filesystem\" must be a string"},
      {R"([{"volume": "C:", "path": "/x", "serial": -1}])",
       "volume map: entry 0: \"serial\" must be a non-negative integer"},
      {R"([{"volume": "C:", "path": "/x", "state": 1}])",
       "volume map: entry 0: \"state\" must be a string"},
      {R"([{"volume": "C:", "path": "/x", "state": "rel"}])",
       "volume map: entry 0: \"state\" must be an absolute host path"},
      {R"([{"volume": "C:", "path": "x"}])", "volume map: volume \"C:\": host path \"x\" is not absolute"},
      {R"([{"volume": "CD:", "path": "/x"}])",
       "volume map: \"CD:\" is not a drive letter, share root or device path"},
      {R"([{"volume": "\\\\server", "path": "/x"}])",
       "volume map: \"\\\\server\" is not a drive letter, share root or device path"},
      {R"([{"volume": "\\\\server\\..", "path": "/x"}])",
       "volume map: \"\\\\server\\..\" is not a drive letter, share root or device path"},
      {R"([{"volume": "\\\\?\\GLOBALROOT\\Device", "path": "/x"}])",
       "volume map: \"\\\\?\\GLOBALROOT\\Device\" is not a drive letter, share root or device path"},
      {R"([{"volume": "C:", "path": "/x"}, {"volume": "c:\\", "path": "/y"}])",
       "volume map: volume \"c:\\\" is listed twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<VolumeMap> m = VolumeMap::Parse(c.json);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.error);
  }
}


TEST(VolumeMap, LoadedFromTheSetting) {
  testsupport::TempDir dir;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the map is loaded from it.
  std::ofstream(dir / "volumes.json") << R"([{"volume": "E:", "path": ")" << dir.path() << R"("}])";
  {
    testsupport::EnvOverride env(kVolumesSetting, dir / "volumes.json");
    // The setting is read again on each call, so the three blocks of this test get three different
    // results; the process-wide map, loaded once, would not show that.
    Result<VolumeMap> m = LoadVolumeMapFromEnvironment();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->HostPath("e:\\f").value(), dir / "f");
    EXPECT_FALSE(m->HostPath("C:\\f"));  // the file replaces the default map
  }
  {
    testsupport::EnvOverride env(kVolumesSetting, dir / "absent.json");
    Result<VolumeMap> m = LoadVolumeMapFromEnvironment();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(),
              "setting VELLBRIM_VOLUMES: load volume map " + (dir / "absent.json") + ": cannot open the file");
  }
  {
    // An empty setting counts as unset and gives the default map, where "C:" lies on "/".
    testsupport::EnvOverride env(kVolumesSetting, "");
    EXPECT_EQ(LoadVolumeMapFromEnvironment().value().HostPath("C:\\x").value(), "/x");
  }
}

TEST(VolumeMap, ScopedOverrideOfTheProcessMap) {
  VolumeMap m;
  ASSERT_FALSE(m.Put(Volume{.volume = "Q:", .path = "/q", .filesystem = "NTFS", .serial = 1}));
  {
    // The scoped map takes its argument by value, so m itself is left alone.
    ScopedVolumeMap scoped(m);
    EXPECT_EQ(HostPath("Q:\\a").value(), "/q/a");
    EXPECT_EQ(VolumeOf("q:").value().serial, 1u);
    {
      // The braces matter: with VolumeMap() in their place the line would declare a function and
      // install no map. The empty map hides the outer one completely; lookups do not fall back to
      // it.
      ScopedVolumeMap inner(VolumeMap{});
      EXPECT_FALSE(HostPath("Q:\\a"));
    }
    EXPECT_EQ(HostPath("Q:\\a").value(), "/q/a");
  }
  // The process's own map is in force again, so this expects that the environment running the
  // tests declares no Q: volume.
  EXPECT_FALSE(HostPath("Q:\\a"));
}

}  // namespace
}  // namespace vellbrim::platform

namespace vellbrim::platform {
namespace {

TEST(VolumeMap, WindowsPathOfHostPaths) {
  VolumeMap m = TestMap();
  struct Case {
    std::string host;
    std::string windows;  // empty: no volume holds it
  };
  // The result uses the map's spelling of the volume, hence the lower-case "d:", and the nested
  // share comes back with backslashes though it was declared with forward slashes. Empty and "."
  // parts are dropped. "/srv/cc" begins with the characters of "/srv/c" but is a different folder,
  // so no volume holds it.
  for (const Case& c : std::vector<Case>{{"/srv/c", "C:\\"},
                                         {"/srv/c/Users/x", "C:\\Users\\x"},
                                         {"/data//a/./b/", "d:\\a\\b"},
                                         {"/mnt/deep/x", "\\\\nas\\backups\\deep\\x"},
                                         {"/srv/cc", ""},
                                         {"relative/x", ""}}) {
    Result<std::string> got = m.WindowsPathOf(c.host);
    // An empty expectation stands for a refusal; the row must end here, as there is no value to
    // compare.
    if (c.windows.empty()) {
      EXPECT_FALSE(got) << c.host;
      continue;
    }
    ASSERT_TRUE(got) << c.host << ": " << got.error().Message();
    EXPECT_EQ(*got, c.windows) << c.host;
  }
}

TEST(VolumeMap, DeviceKey) {
  Result<VolumeMap> m = VolumeMap::Parse(R"([{"volume": "E:", "path": "/e", "device": "/img/e.img"}])");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->VolumeOf("E:\\x")->device, "/img/e.img");
  // A number is refused instead of being turned into text.
  Result<VolumeMap> bad = VolumeMap::Parse(R"([{"volume": "E:", "path": "/e", "device": 5}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "volume map: entry 0: \"device\" must be a string");
}

}  // namespace
}  // namespace vellbrim::platform
