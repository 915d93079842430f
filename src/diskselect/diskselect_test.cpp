/*
 * Pins down the disk selection, from single chains up to the complete refusal messages. The Root
 * cases run through one table, where the expected error text decides between success and failure.
 * The Apply tests build Disk lists by hand and compare the attached file names in each result
 * list, except one that feeds a real error from Chain::Root into Apply. Messages are compared in
 * full, so a change of wording in the code must be repeated here.
 */
#include "diskselect/diskselect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vellbrim::diskselect {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Reduces disks to their attached names, so that the order and content of a result list can be
// compared in one line.
std::vector<std::string> Files(const std::vector<Disk>& disks) {
  std::vector<std::string> out;
  for (const Disk& d : disks) out.push_back(d.File);
  return out;
}

// Builds the parents p1 to p<depth>, nearest first, so Chain(64) ends in p64.avhdx. Inside this
// namespace the function hides the struct of the same name, which is why the tests write
// diskselect::Chain for the type.
std::vector<std::string> Chain(int depth) {
  std::vector<std::string> out;
  for (int i = 1; i <= depth; ++i) out.push_back("D:\\VM\\p" + std::to_string(i) + ".avhdx");
  return out;
}

// Covers both sides of the depth limit, with 64 parents accepted and 65 refused. The loop case
// repeats the attached path in other case and with a leading blank, which shows that neither hides
// a loop.
TEST(RootTest, Table) {
  struct Case {
    std::string name;
    diskselect::Chain chain;
    std::string root;
    std::string err;
  } cases[] = {
      {"no parent", {"D:\\VM\\a.vhdx", {}, ""}, "a.vhdx", ""},
      {"checkpoint", {"D:\\VM\\a_1.avhdx", {"D:/VM/a.vhdx"}, ""}, "a.vhdx", ""},
      {"walk error", {"D:\\VM\\a.vhdx", {}, "  access denied \n"}, "", "access denied"},
      {"no attached", {" D:\\VM\\ ", {}, ""}, "", "no attached disk path"},
      {"64 levels", {"D:\\VM\\x.avhdx", Chain(64), ""}, "p64.avhdx", ""},
      {"65 levels",
       {"D:\\VM\\x.avhdx", Chain(65), ""},
       "",
       "differencing chain of x.avhdx is 65 levels deep, more than the 64 this agent walks"},
      {"blank parent",
       {"D:\\VM\\x.avhdx", {"D:\\VM\\a.avhdx", " "}, ""},
       "",
       "differencing chain of x.avhdx has an empty parent at level 2"},
      {"loop to attached",
       {"D:\\VM\\x.avhdx", {"D:\\VM\\a.avhdx", " d:\\vm\\X.AVHDX"}, ""},
       "",
       "differencing chain of x.avhdx loops back to X.AVHDX"},
      {"no file name",
       {"D:\\VM\\x.avhdx", {"D:\\VM\\"}, ""},
       "",
       "differencing chain of x.avhdx ends in a path with no file name"},
  };
  for (const Case& c : cases) {
    auto got = c.chain.Root();
    // An empty err marks a case that must succeed. ASSERT stops the test before a missing value or
    // error is read.
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.root) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
}

TEST(ApplyTest, NoEntriesKeepsEverythingEvenUnresolved) {
  std::vector<Disk> disks = {{.File = "a.vhdx", .Root = "a.vhdx"},
                             {.File = "b.avhdx", .RootErr = "loop"}};
  // No entries and only blank entries must behave alike: the unresolved disk is still listed, but
  // nothing refuses the VM.
  for (const auto& exclude : {std::vector<std::string>{}, std::vector<std::string>{"", "  "}}) {
    Result res = Apply(disks, exclude);
    EXPECT_THAT(Files(res.Keep), ElementsAre("a.vhdx", "b.avhdx"));
    EXPECT_THAT(res.Unresolved, ElementsAre("b.avhdx: loop"));
    EXPECT_THAT(res.Unmatched, IsEmpty());
    EXPECT_FALSE(res.Err);
  }
}

TEST(ApplyTest, CheckpointedDiskMatchesItsBase) {
  std::vector<Disk> disks = {{.File = "os.vhdx", .Root = "os.vhdx", .Boot = true},
                             {.File = "data_6B1C.avhdx", .Root = "data.vhdx"}};
  // The disk is found by its base name data.vhdx although a checkpoint file is attached; blanks
  // and case in the entry do not matter.
  Result res = Apply(disks, {" DATA.vhdx "});
  EXPECT_THAT(Files(res.Keep), ElementsAre("os.vhdx"));
  EXPECT_THAT(Files(res.Excluded), ElementsAre("data_6B1C.avhdx"));
  EXPECT_FALSE(res.Err);

  // The attached file's own name does not match once a root is known, so this entry is left over
  // and refuses the VM.
  res = Apply(disks, {"data_6B1C.avhdx"});
  EXPECT_THAT(res.Excluded, IsEmpty());
  EXPECT_THAT(res.Unmatched, ElementsAre("data_6B1C.avhdx"));
  EXPECT_EQ(res.Err.Message(),
            "disk exclusions cannot be honoured: exclusion \"data_6B1C.avhdx\" matches no disk of "
            "this VM (attached disks: os.vhdx, data_6B1C.avhdx (root data.vhdx)); refusing to back "
            "up this VM rather than upload a disk the configuration excludes");
}

TEST(ApplyTest, BootDiskIsRefusedButCountsAsMatched) {
  std::vector<Disk> disks = {{.File = "os.vhdx", .Root = "os.vhdx", .Boot = true},
                             {.File = "d.vhdx", .Root = "d.vhdx"}};
  // The entry matches the boot disk, which stays in Keep with a message in Refused. As the entry
  // did match, Unmatched is empty and Err is not set.
  Result res = Apply(disks, {"OS.vhdx"});
  EXPECT_THAT(Files(res.Keep), ElementsAre("os.vhdx", "d.vhdx"));
  EXPECT_THAT(res.Refused, ElementsAre("os.vhdx is the boot disk and cannot be excluded"));
  EXPECT_THAT(res.Unmatched, IsEmpty());
  EXPECT_FALSE(res.Err);
}

TEST(ApplyTest, SameBaseNameOnTwoControllersExcludesBoth) {
  std::vector<Disk> disks = {{.File = "data.vhdx", .Root = "data.vhdx", .Archive = "scsi0"},
                             {.File = "x.avhdx", .Root = "Data.vhdx", .Archive = "scsi1"},
                             {.File = "os.vhdx", .Root = "os.vhdx"}};
  // One entry takes out both disks whose root is data.vhdx, whatever the case or the attached
  // file; matching does not stop at the first hit.
  Result res = Apply(disks, {"data.vhdx"});
  EXPECT_THAT(Files(res.Excluded), ElementsAre("data.vhdx", "x.avhdx"));
  EXPECT_THAT(Files(res.Keep), ElementsAre("os.vhdx"));
  EXPECT_FALSE(res.Err);
}

TEST(ApplyTest, LoopingDiskWithConfiguredExclusionRefusesTheVM) {
  // The second parent is the attached path in other case, so Root fails at level 2 and its message
  // becomes the RootErr below.
  diskselect::Chain looping{"E:\\VM\\logs_2.avhdx",
                            {"E:\\VM\\logs_1.avhdx", "e:\\vm\\LOGS_2.avhdx"}};
  auto root = looping.Root();
  ASSERT_FALSE(root.has_value());
  std::vector<Disk> disks = {
      {.File = "os.vhdx", .Root = "os.vhdx", .Boot = true},
      {.File = "logs_2.avhdx", .RootErr = root.error().Message()},
      {.File = "data.vhdx", .Root = "data.vhdx"},
  };
  // Both spellings name one disk, and Normalise leaves only the first in the message. The disk
  // still appears in Excluded, so a caller has to look at Err before it uses the lists.
  Result res = Apply(disks, {"data.vhdx", " Data.VHDX"});
  EXPECT_THAT(Files(res.Excluded), ElementsAre("data.vhdx"));
  EXPECT_THAT(Files(res.Keep), ElementsAre("os.vhdx", "logs_2.avhdx"));
  EXPECT_EQ(res.Err.Message(),
            "disk exclusions cannot be honoured: the disk chain could not be resolved for "
            "\"logs_2.avhdx: differencing chain of logs_2.avhdx loops back to LOGS_2.avhdx\", so "
            "the configured exclusion(s) \"data.vhdx\" cannot be applied (attached disks: os.vhdx, "
            "logs_2.avhdx, data.vhdx); refusing to back up this VM rather than upload a disk the "
            "configuration excludes");
}

TEST(EntriesTest, EntriesForAndNormalise) {
  // Five of the seven entries have a separator and a VM part, but "vm2" and "site/vm1" are other
  // VMs, which leaves three. The blank before "e.vhdx" survives, since only the whole entry is
  // trimmed.
  EXPECT_THAT(EntriesFor({"vm1/a.vhdx", "VM1\\b.vhdx", "vm2/c.vhdx", "/d.vhdx", "vm1",
                          " vm1 / e.vhdx", "site/vm1/f.vhdx"},
                         " vm1"),
              ElementsAre("a.vhdx", "b.vhdx", " e.vhdx"));
  EXPECT_THAT(EntriesFor({"site/vm1/f.vhdx"}, "site/VM1"), ElementsAre("f.vhdx"));
  EXPECT_THAT(Normalise({" A.vhdx", "a.VHDX", "b.vhdx", ""}), ElementsAre("A.vhdx", "b.vhdx"));
  EXPECT_EQ(BaseName(" D:\\VM/a.vhdx "), "a.vhdx");
  // A path that ends in a separator has an empty base name, which Root relies on to detect a
  // missing file name.
  EXPECT_EQ(BaseName("D:\\VM\\"), "");
}

}  // namespace
}  // namespace vellbrim::diskselect
