/*
 * Checks how a VM's disks are ordered, named and filtered before a backup. The tests build a
 * hyperv::VMInfo by hand, let assignArchives write archive names into it and hand the disk
 * pointers it returns to excludeDisks or selectableDisks. The last test takes the whole path
 * through VMDisks, with a fake PowerShell answering for the host. Naming has to come before
 * filtering, since the expected lists keep the gaps that excluded disks leave in the numbers.
 */
#include "agent/disks.h"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/powershell_fake/fixture.h"

namespace vellbrim::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An empty path stands for a pass-through disk. In these tests chain holds at most one parent
// image, the base, whose file name becomes the disk's root.
hyperv::DiskDrive Drive(const char* type, int number, int location, std::string path,
                        std::vector<std::string> chain = {}) {
  hyperv::DiskDrive d;
  d.ControllerType = type;
  d.ControllerNumber = number;
  d.ControllerLocation = location;
  d.Path = std::move(path);
  d.Chain = std::move(chain);
  return d;
}

// "key=archive" per disk of info, in the host's order.
std::vector<std::string> Archives(const hyperv::VMInfo& info) {
  // A disk without an archive name gives just "key=", which is how the pass-through cases show
  // that no number was handed out.
  std::vector<std::string> out;
  for (const hyperv::DiskDrive& d : info.Disks) out.push_back(d.Key() + "=" + d.Archive);
  return out;
}

std::vector<std::string> Names(const std::vector<hyperv::DiskDrive*>& disks) {
  std::vector<std::string> out;
  for (const hyperv::DiskDrive* d : disks) out.push_back(d->Archive);
  return out;
}

// The records as "LEVEL msg key=value ...".
std::vector<std::string> Lines(const CaptureHandler& h) {
  std::vector<std::string> out;
  for (const Record& r : h.Records()) {
    std::string line = std::string(LevelText(r.level)) + " " + r.message;
    for (const Attr& a : r.attrs) line += " " + a.key + "=" + a.value.Text();
    out.push_back(line);
  }
  return out;
}

// The expected order is the boot disk first, then controller type as text, number and location;
// disks without a path are skipped. The first six named disks get sata0 to sata5, later ones go on
// as scsi6, scsi7. As text IDE sorts before SCSI, so IDE:0:0 becomes sata0 even when the host
// lists it last.
TEST(AssignArchives, OrderAndNames) {
  struct Case {
    const char* name;
    std::optional<std::string> boot;
    std::vector<hyperv::DiskDrive> disks;
    std::vector<std::string> want;  // in the host's order
  };
  std::vector<hyperv::DiskDrive> eight;
  // Listed from location 7 down to 0, the reverse of the expected numbering, so names handed out
  // in the host's order would fail. Location 5 still gets sata5, location 6 turns into scsi6.
  for (int i = 7; i >= 0; --i) eight.push_back(Drive("SCSI", 0, i, fmt::format("C:\\d{}.vhdx", i)));
  const Case cases[] = {
      {"boot disk first",
       "SCSI:1:0",
       {Drive("SCSI", 0, 0, "C:\\a.vhdx"), Drive("SCSI", 0, 1, "C:\\b.vhdx"),
        Drive("SCSI", 1, 0, "C:\\c.vhdx")},
       {"SCSI:0:0=drive-sata1.img.fidx", "SCSI:0:1=drive-sata2.img.fidx",
        "SCSI:1:0=drive-sata0.img.fidx"}},
      {"controller type as text, then number and location",
       std::nullopt,
       {Drive("SCSI", 0, 0, "C:\\a.vhdx"), Drive("IDE", 1, 0, "C:\\b.vhdx"),
        Drive("IDE", 0, 0, "C:\\c.vhdx")},
       {"SCSI:0:0=drive-sata2.img.fidx", "IDE:1:0=drive-sata1.img.fidx",
        "IDE:0:0=drive-sata0.img.fidx"}},
      {"seventh disk on is scsi with the running number",
       std::nullopt,
       eight,
       {"SCSI:0:7=drive-scsi7.img.fidx", "SCSI:0:6=drive-scsi6.img.fidx",
        "SCSI:0:5=drive-sata5.img.fidx", "SCSI:0:4=drive-sata4.img.fidx",
        "SCSI:0:3=drive-sata3.img.fidx", "SCSI:0:2=drive-sata2.img.fidx",
        "SCSI:0:1=drive-sata1.img.fidx", "SCSI:0:0=drive-sata0.img.fidx"}},
      {"pass-through disks are never numbered",
       std::nullopt,
       {Drive("SCSI", 0, 0, ""), Drive("SCSI", 0, 1, "C:\\b.vhdx"), Drive("IDE", 0, 0, "")},
       {"SCSI:0:0=", "SCSI:0:1=drive-sata0.img.fidx", "IDE:0:0="}},
      {"a boot key naming a pass-through disk changes nothing",
       "SCSI:0:0",
       {Drive("SCSI", 0, 0, ""), Drive("SCSI", 0, 2, "C:\\c.vhdx"), Drive("SCSI", 0, 1, "C:\\b.vhdx")},
       {"SCSI:0:0=", "SCSI:0:2=drive-sata1.img.fidx", "SCSI:0:1=drive-sata0.img.fidx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hyperv::VMInfo info;
    info.FirstBootDisk = c.boot;
    info.Disks = c.disks;
    // The names go into info itself, and the returned pointers reach its disks in numbering order,
    // so info.Disks must not be resized while got is in use.
    std::vector<hyperv::DiskDrive*> got = assignArchives(info);
    EXPECT_EQ(Archives(info), c.want);
    // Position i must carry number i. A pass-through disk in the list would fail here too, because
    // its name is empty.
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i]->Archive, i < 6 ? fmt::format("drive-sata{}.img.fidx", i)
                                       : fmt::format("drive-scsi{}.img.fidx", i));
    }
  }
}

TEST(SelectableDisks, FileRootAndBoot) {
  hyperv::VMInfo info;
  info.FirstBootDisk = "scsi:0:0";  // keys compare exactly
  info.Disks = {Drive("SCSI", 0, 0, "C:\\VMs\\os_ABC.avhdx", {"C:\\VMs\\os.vhdx"}),
                Drive("SCSI", 0, 1, "C:\\VMs\\data.vhdx")};
  // A chain error leaves Root empty and moves this text into RootErr; the disk is still listed.
  info.Disks[1].ChainError = "the differencing chain loops back to C:\\VMs\\data.vhdx";
  // The Boot flag follows the key passed here, not the one in info: the first disk has the key
  // SCSI:0:0 and is marked, though info says scsi:0:0.
  std::vector<diskselect::Disk> got = selectableDisks(assignArchives(info), "SCSI:0:0");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].File, "os_ABC.avhdx");
  EXPECT_EQ(got[0].Root, "os.vhdx");
  EXPECT_TRUE(got[0].Boot);
  EXPECT_EQ(got[1].Root, "");
  EXPECT_EQ(got[1].RootErr, "the differencing chain loops back to C:\\VMs\\data.vhdx");
  EXPECT_FALSE(got[1].Boot);
  EXPECT_EQ(bootKey(info), "scsi:0:0");
}

struct ExclusionCase {
  const char* name;
  std::vector<std::string> exclude_disks;
  bool log_pass_through;
  std::vector<std::string> keep;
  std::vector<std::string> warnings;
  std::vector<std::string> log;
  std::string err;
};

TEST(ExcludeDisks, Table) {
  // Upper and lower case are ignored in both the VM and the file name, and a backslash separates
  // them as well as a slash. web01/Data.vhdx hits data_1.avhdx through its base data.vhdx. Kept
  // disks hold on to their numbers, so excluding the second leaves sata0 and sata2. In the third
  // case the pass-through line is absent although it was asked for, since the refusal of the VM
  // comes first.
  const ExclusionCase cases[] = {
      {"the second of three excluded by its chain's base",
       {"web01/Data.vhdx", "db/os.vhdx"},
       true,
       {"drive-sata0.img.fidx", "drive-sata2.img.fidx"},
       {"not backed up (excluded): data.vhdx"},
       {"WARN disk excluded root=data.vhdx attached=data_1.avhdx",
        "WARN disks excluded from this backup; a restore will not include them disks=data.vhdx",
        "WARN skipping pass-through disk controller=IDE:1:0"},
       ""},
      {"the boot disk is refused and stays",
       {"WEB01\\os.vhdx"},
       false,
       {"drive-sata0.img.fidx", "drive-sata1.img.fidx", "drive-sata2.img.fidx"},
       {"exclusion refused: os.vhdx is the boot disk and cannot be excluded"},
       {"WARN disk exclusion refused reason=os.vhdx is the boot disk and cannot be excluded"},
       ""},
      {"an entry naming no disk refuses the VM",
       {"web01/gone.vhdx"},
       true,
       {},
       {},
       {"ERROR disk exclusions cannot be honoured; not backing up this VM err=disk exclusions "
        "cannot be honoured: exclusion \"gone.vhdx\" matches no disk of this VM (attached "
        "disks: os.vhdx, data_1.avhdx (root data.vhdx), logs.vhdx); refusing to back up this VM "
        "rather than upload a disk the configuration excludes"},
       "disk exclusions cannot be honoured"},
      {"no entries for this VM",
       {"web02/data.vhdx"},
       false,
       {"drive-sata0.img.fidx", "drive-sata1.img.fidx", "drive-sata2.img.fidx"},
       {},
       {},
       ""},
  };
  for (const ExclusionCase& c : cases) {
    SCOPED_TRACE(c.name);
    hyperv::VMInfo info;
    info.Name = "web01";
    info.FirstBootDisk = "SCSI:0:0";
    // The pass-through disk takes no number: os.vhdx is sata0, data_1.avhdx sata1 and logs.vhdx
    // sata2, whatever lies between them in the host's order.
    info.Disks = {Drive("SCSI", 0, 0, "C:\\VMs\\os.vhdx"), Drive("IDE", 1, 0, ""),
                  Drive("SCSI", 0, 1, "C:\\VMs\\data_1.avhdx", {"C:\\VMs\\data.vhdx"}),
                  Drive("SCSI", 0, 2, "C:\\VMs\\logs.vhdx")};
    config::Config cfg;
    cfg.HyperV.ExcludeDisks = c.exclude_disks;
    auto capture = std::make_shared<CaptureHandler>();
    DiskExclusion got =
        excludeDisks(&cfg, info, assignArchives(info), Logger(capture), c.log_pass_through);
    EXPECT_EQ(Names(got.Keep), c.keep);
    EXPECT_EQ(got.Warnings, c.warnings);
    EXPECT_EQ(Lines(*capture), c.log);
    if (c.err.empty()) {
      EXPECT_FALSE(got.Err) << got.Err.Message();
    } else {
      EXPECT_TRUE(got.Err.Message().starts_with(c.err)) << got.Err.Message();
    }
  }
}

// FirstBootDisk stays unset, so neither disk counts as the boot disk and both can be excluded. An
// empty Keep then comes back without an error, and one warning names both files.
TEST(ExcludeDisks, EveryDiskOfAGenerationOneVM) {
  hyperv::VMInfo info;
  info.Name = "legacy";
  info.Disks = {Drive("IDE", 0, 0, "C:\\a.vhd"), Drive("IDE", 0, 1, "C:\\b.vhd")};
  config::Config cfg;
  cfg.HyperV.ExcludeDisks = {"legacy/a.vhd", "legacy/B.VHD"};
  DiskExclusion got = excludeDisks(&cfg, info, assignArchives(info), Logger(), true);
  EXPECT_FALSE(got.Err);
  EXPECT_THAT(got.Keep, IsEmpty());
  EXPECT_THAT(got.Warnings, ElementsAre("not backed up (excluded): a.vhd, b.vhd"));
  // Without a configuration nothing is excluded.
  got = excludeDisks(nullptr, info, assignArchives(info), Logger(), true);
  EXPECT_EQ(got.Keep.size(), 2u);
}

TEST(VMDisks, FromTheHost) {
  powershellfake::Fixture fake;
  const std::string id = "5b1a1c2e-0a0b-4c4d-8e8f-101112131415";
  // The first rule answers GetVM for this id; the second has no vars and so takes the call for the
  // id "other" further down. The null Path of the third disk marks it as pass-through, which keeps
  // it off the list.
  fake.SetRules(nlohmann::json::array(
      {{{"op", "GetVM"},
        {"vars", {{"id", id}}},
        {"json",
         {{"Name", "web01"},
          {"Id", id},
          {"Generation", 2},
          {"FirstBootDisk", "SCSI:0:1"},
          {"Disks",
           {{{"ControllerType", "SCSI"}, {"ControllerNumber", 0}, {"ControllerLocation", 0},
             {"Path", "C:\\VMs\\data_7.avhdx"}, {"Chain", {"C:\\VMs\\data.vhdx"}}},
            {{"ControllerType", "SCSI"}, {"ControllerNumber", 0}, {"ControllerLocation", 1},
             {"Path", "C:\\VMs\\os.vhdx"}},
            {{"ControllerType", "SCSI"}, {"ControllerNumber", 0}, {"ControllerLocation", 2},
             {"Path", nullptr}}}}}}},
       {{"op", "GetVM"}, {"throw", "Hyper-V was unable to find a virtual machine."}}}));
  config::Config cfg;
  // One entry names the boot disk and one matches nothing. VMDisks fails on neither, whereas
  // excludeDisks refuses a VM over an entry that matches no disk.
  cfg.HyperV.ExcludeDisks = {"web01/data.vhdx", "web01/os.vhdx", "web01/none.vhdx"};
  auto got = VMDisks(Context::Background(), &cfg, id, "web01");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  // SCSI:0:1 is the boot disk, so it comes ahead of location 0 and gets sata0.
  EXPECT_EQ((*got)[0].File, "os.vhdx");
  EXPECT_EQ((*got)[0].Archive, "drive-sata0.img.fidx");
  EXPECT_TRUE((*got)[0].Boot);
  EXPECT_FALSE((*got)[0].Excluded);
  // The attached file is data_7.avhdx; the listing shows its base, the name that the exclusion
  // entry uses.
  EXPECT_EQ((*got)[1].File, "data.vhdx");
  EXPECT_EQ((*got)[1].Archive, "drive-sata1.img.fidx");
  EXPECT_FALSE((*got)[1].Boot);
  EXPECT_TRUE((*got)[1].Excluded);

  auto plain = VMDisks(Context::Background(), nullptr, id, "web01");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_FALSE((*plain)[1].Excluded);

  auto missing = VMDisks(Context::Background(), &cfg, "other", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("powershell: exit status 1: Hyper-V was unable"))
      << missing.error().Message();
}

}  // namespace
}  // namespace vellbrim::agent
