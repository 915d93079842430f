/*
 * Checks the bundle code on real files in a temporary folder that is mapped as drive C:. Python's
 * zipfile module serves as an independent second implementation: one script lists the archives the
 * code writes, the other builds the archives it unpacks, with false sizes in their headers when
 * asked. Configuration paths come from the fake PowerShell, and the time zone is fixed to UTC so
 * that file times can be compared with constants.
 */
#include "agent/config_bundle.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/gotext.h"
#include "platform/process.h"
#include "platform/volumes.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/data.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr char kID[] = "5b1a1c2e-0a0b-4c4d-8e8f-101112131415";

// Runs a python3 program with args; its standard output.
std::string Python(const std::string& program, std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.program = "python3";
  o.args = {"-c", program};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto r = platform::RunProcess(Context::Background(), o);
  EXPECT_TRUE(r) << r.error().Message();
  // EXPECT_TRUE lets the test go on, so a failed start must return before r is dereferenced.
  if (!r) return "";
  EXPECT_EQ(r->exit_code, 0) << r->err;
  return r->out;
}

// Lists a ZIP as "name method date_time size" lines.
constexpr char kList[] = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print(i.filename, i.compress_type, i.date_time, i.file_size)
    assert z.testzip() is None
)";

// Writes a ZIP of (name, size) pairs of zeros, then sets the declared size
// of every entry in both its headers when declared is not negative.
constexpr char kMake[] = R"(
import sys, zipfile, struct
path, declared = sys.argv[1], int(sys.argv[2])
pairs = sys.argv[3:]
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    for name, size in zip(pairs[0::2], pairs[1::2]):
        z.writestr(name, b'\0' * int(size))
if declared >= 0:
    b = bytearray(open(path, 'rb').read())
    at = 0
    while (at := b.find(b'PK\x03\x04', at)) >= 0:
        struct.pack_into('<I', b, at + 22, declared)
        at += 4
    at = 0
    while (at := b.find(b'PK\x01\x02', at)) >= 0:
        struct.pack_into('<I', b, at + 24, declared)
        at += 4
    open(path, 'wb').write(bytes(b))
)";

// Maps a temporary folder as C:, so "C:\r\vm" in a test is r/vm below dir_.
class BundleTest : public ::testing::Test {
 protected:
  BundleTest() : tz_("UTC0"), volumes_(Map(dir_.path())) {
    fs::create_directories(dir_ / "VMs/Virtual Machines");
  }

  static platform::VolumeMap Map(const std::string& root) {
    platform::VolumeMap m;
    // Put returns an Error, so false means that the mapping was accepted.
    EXPECT_FALSE(m.Put({"C:", root, "NTFS", 1}));
    return m;
  }

  // A file below the volume with the given modification time.
  void Put(const std::string& rel, const std::string& data, int64_t mtime) {
    std::string p = dir_.Write(rel, data);
    // utimes takes the access time first and the modification time second; both are set to the
    // same whole second.
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimes(p.c_str(), tv), 0);
  }

  std::string List(const std::string& zip) {
    // Python reads the archive from disk, so the bytes are first written to a scratch file.
    std::string p = dir_.Write("list.zip", zip);
    return Python(kList, {p});
  }

  // The bundle bytes of kMake's output.
  std::string Make(int64_t declared, std::vector<std::string> pairs) {
    // The arguments follow the order the script reads them in: path, declared size, then name and
    // size in turn. A negative declared size leaves the true sizes in the headers.
    std::string p = dir_ / "made.zip";
    std::vector<std::string> args{p, std::to_string(declared)};
    args.insert(args.end(), pairs.begin(), pairs.end());
    Python(kMake, args);
    return testsupport::ReadText(p);
  }

  // The order of these members matters: volumes_ is built from dir_'s path, so dir_ must be
  // declared before it.
  testsupport::ScopedTZ tz_;
  testsupport::TempDir dir_;
  platform::ScopedVolumeMap volumes_;
  powershellfake::Fixture fake_;
};

// The listing proves order, base names, deflation (method 8) and times at once. 1767225600 is
// 2026-01-01 00:00:00 UTC, and 1767312002 is 86402 seconds later, 00:00:02 on the next day. ZIP
// times count in steps of two seconds, so the even values come back unchanged.
TEST_F(BundleTest, CopyConfigZipsTheVmcxThenTheVmgs) {
  const std::string vm_dir = "C:\\VMs\\Virtual Machines\\";
  Put(std::string("VMs/Virtual Machines/") + kID + ".vmcx", std::string(70000, 'c'), 1767225600);
  Put(std::string("VMs/Virtual Machines/") + kID + ".vmgs", testsupport::RandomBytes(5000, 7),
      1767312002);
  fake_.SetRules(nlohmann::json::array(
      {{{"op", "GetConfigFiles"},
        {"json", {{"vmcx", vm_dir + kID + ".vmcx"}, {"vmgs", vm_dir + kID + ".vmgs"}}}}}));
  auto copy = copyConfig(Context::Background(), kID);
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_TRUE(copy->has_vmgs);
  EXPECT_EQ(List(copy->zip),
            fmt::format("{0}.vmcx 8 (2026, 1, 1, 0, 0, 0) 70000\n"
                        "{0}.vmgs 8 (2026, 1, 2, 0, 0, 2) 5000\n",
                        kID));

  // Without a guest-state file the bundle has one entry.
  fs::remove(dir_ / (std::string("VMs/Virtual Machines/") + kID + ".vmgs"));
  // The rule still names the .vmgs, so it is the file's absence on disk that clears has_vmgs and
  // leaves one entry.
  copy = copyConfig(Context::Background(), kID);
  ASSERT_TRUE(copy) << copy.error().Message();
  EXPECT_FALSE(copy->has_vmgs);
  EXPECT_EQ(List(copy->zip), fmt::format("{}.vmcx 8 (2026, 1, 1, 0, 0, 0) 70000\n", kID));

  // A missing file stops the archive with the open error.
  auto missing = zipFiles({vm_dir + kID + ".vmcx", "C:\\none.vmgs"});
  // The first file exists and is queued before the second fails, yet the caller gets only the
  // error and no partial archive.
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("open C:\\none.vmgs: No such file"));
}

// The limit itself passes and one byte more does not. The message still says 120 because the shift
// by 20 bits rounds down.
TEST_F(BundleTest, SizeLimit) {
  EXPECT_FALSE(checkExportSize(125829120));
  EXPECT_EQ(checkExportSize(125829121).Message(),
            "configuration copy is 120 MiB, too large for a blob");
}

TEST_F(BundleTest, UnzipLandsInsideTheTarget) {
  const std::string target = "C:\\r\\vm\\_export";
  // The target does not exist yet, so this also shows that missing folders are made, both for it
  // and for "a" inside it.
  ASSERT_FALSE(unzipTo(Make(-1, {"a/b.vmcx", "3", "top.vmgs", "5", "dir/", "0"}), target));
  EXPECT_EQ(testsupport::ReadText(dir_ / "r/vm/_export/a/b.vmcx"), std::string(3, '\0'));
  EXPECT_EQ(testsupport::ReadText(dir_ / "r/vm/_export/top.vmgs"), std::string(5, '\0'));
  EXPECT_FALSE(fs::exists(dir_ / "r/vm/_export/dir"));  // folder entries make nothing

  // An existing file is truncated and rewritten.
  dir_.Write("r/vm/_export/top.vmgs", "old content that is longer");
  ASSERT_FALSE(unzipTo(Make(-1, {"top.vmgs", "2"}), target));
  EXPECT_EQ(testsupport::ReadText(dir_ / "r/vm/_export/top.vmgs"), std::string(2, '\0'));
}

// The names fail for different reasons: leading separators, colons and the control character are
// refused by their form, while the dotted ones are refused for where they resolve to.
TEST_F(BundleTest, UnzipRefusesNamesThatLeaveTheTarget) {
  const std::string target = "C:\\r\\vm\\_export";
  // The literal with \x01 is split because a following "b" would be read as another hex digit of
  // the escape.
  const char* bad[] = {"../escape.vmcx", "a/../../escape.vmcx", "/abs.vmcx", "\\abs.vmcx",
                       "C:/x.vmcx",      "x.vmcx:stream",       "a\x01" "b.vmcx", "..",
                       "."};
  for (const char* name : bad) {
    SCOPED_TRACE(Quote(name));
    // A good entry comes first in each bundle, to show that names are checked one by one while
    // unpacking.
    Error err = unzipTo(Make(-1, {"first.vmcx", "1", name, "1"}), target);
    EXPECT_EQ(err.Message(), fmt::format("bad path in export: {}", name));
    // Entries before the refused one stay written.
    EXPECT_TRUE(fs::exists(dir_ / "r/vm/_export/first.vmcx"));
  }
  // "../escape.vmcx" and "a/../../escape.vmcx" would both land in r/vm, next to _export; the
  // second check looks one level higher.
  EXPECT_FALSE(fs::exists(dir_ / "r/vm/escape.vmcx"));
  EXPECT_FALSE(fs::exists(dir_ / "r/escape.vmcx"));
}

TEST_F(BundleTest, UnzipRefusesBombs) {
  const std::string target = "C:\\r\\vm\\_export";
  // The header claims 1000 bytes but the data unpacks to 3000000, so only counting while unpacking
  // can catch it.
  Error err = unzipTo(Make(1000, {"big.vmgs", "3000000"}), target);
  EXPECT_EQ(err.Message(), "configuration export entry big.vmgs is larger than it declares");

  // One byte over the limit in a single entry. The 10 real bytes do not matter, since the declared
  // size alone decides.
  err = unzipTo(Make((int64_t{1} << 30) + 1, {"huge.vmgs", "10"}), target);
  EXPECT_EQ(err.Message(), "configuration export unpacks to more than 1 GiB");
  // Each 600 MiB entry is below the limit, and only the sum of 1200 MiB exceeds it. The sizes are
  // checked before any write, so even the first entry leaves no file.
  err = unzipTo(Make(600 << 20, {"a.vmgs", "10", "b.vmgs", "10"}), target);
  EXPECT_EQ(err.Message(), "configuration export unpacks to more than 1 GiB");
  EXPECT_FALSE(fs::exists(dir_ / "r/vm/_export/a.vmgs"));  // nothing written

  // Bytes that are no archive must give an error, here from opening the ZIP.
  EXPECT_TRUE(unzipTo("not a zip", target));
}

}  // namespace
}  // namespace vellbrim::agent
