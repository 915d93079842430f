/*
 * Runs a VM folder through creation, recording and reopening, then damages its files one by one to
 * see which states OpenVM accepts. Files are changed through host paths, behind the target, while
 * each check goes through a fresh OpenVM. The second test depends on its order: the bad point list
 * is removed before vm.json is broken, so each failure has one cause.
 */
#include "local/vm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "local/disk_fixture_test.h"
#include "platform/winerror.h"

namespace vellbrim::local {
namespace {

// Denies opening one name, as a file without read access would.
class DenyOpen : public Target {
 public:
  DenyOpen(std::shared_ptr<Target> t, std::string denied)
      : t_(std::move(t)), denied_(std::move(denied)) {}
  Result<std::unique_ptr<File>> Create(std::string_view n) override { return t_->Create(n); }
  bool Exists(std::string_view n) override { return t_->Exists(n); }
  Result<std::vector<std::string>> List(std::string_view n) override { return t_->List(n); }
  Error MkdirAll(std::string_view n) override { return t_->MkdirAll(n); }
  Result<std::unique_ptr<File>> Open(std::string_view n) override {
    // The match is on the end of the name, so a bare file name is denied in whichever folder it
    // lies. Code 5 is the Windows code for denied access, and it passes through volumeErr as an
    // open failure of a VolumeTarget does.
    if (n.ends_with(denied_)) return Fail(volumeErr(Error::Of(platform::WinError{5})));
    return t_->Open(n);
  }
  Error Remove(std::string_view n) override { return t_->Remove(n); }
  Error Rename(std::string_view a, std::string_view b) override { return t_->Rename(a, b); }

 private:
  std::shared_ptr<Target> t_;
  std::string denied_;
};

class VMTest : public StoreFixture {
 protected:
  std::string VMHost(const std::string& f) const { return fx.Host("e/vms/vm1/" + f); }
};

TEST_F(VMTest, CreateOpenAndRecordPoints) {
  // The clock must be fixed before CreateVM, which takes Created from Now().
  ScopedClock clock(Clock::time_point(std::chrono::seconds(1700000000)));
  Result<VM> vm = CreateVM(target, "vms/vm1", "web01", "store-9");
  ASSERT_TRUE(vm) << vm.error().Message();
  EXPECT_EQ(vm->DiskDir("scsi0-0"), "vms/vm1/scsi0-0");
  // The folder and the key differ here, which shows that the key is recorded as given and not
  // taken from the folder.
  Result<Disk> d = vm->CreateDiskAt("scsi0-0", "disk-key-0");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Meta().DiskKey, "disk-key-0");
  EXPECT_EQ(d->Meta().StoreID, "store-9");

  const auto t0 = Clock::time_point(std::chrono::seconds(1700000100));
  // An Error converts to true when it holds a failure, so ASSERT_FALSE demands success. Generation
  // 5 goes in before 3 to make the sort do some work.
  ASSERT_FALSE(vm->RecordPoint({.Gen = 5, .Time = t0, .Consistency = "application"}));
  ASSERT_FALSE(vm->RecordPoint({.Gen = 3, .Time = t0, .RCTID = "rct-3"}));

  // Opening a second VM reads the files back, so the order 3, 5 is checked as saved and not as
  // held in memory.
  Result<VM> again = OpenVM(target, "vms/vm1");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Meta(), vm->Meta());
  EXPECT_EQ(again->Meta().Name, "web01");
  EXPECT_EQ(again->Meta().Created, Clock::time_point(std::chrono::seconds(1700000000)));
  ASSERT_EQ(again->PointList().size(), 2u);
  EXPECT_EQ(again->PointList()[0].Gen, 3u);
  EXPECT_EQ(again->PointList()[1].Gen, 5u);
  Result<Disk> opened = again->OpenDisk("scsi0-0");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_FALSE(std::filesystem::exists(VMHost("points.json.tmp")));
}

TEST_F(VMTest, OpenRefusesWhatItCannotTrust) {
  ASSERT_TRUE(CreateVM(target, "vms/vm1", "web01", "s"));
  Result<VM> absent = OpenVM(target, "vms/none");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(Is(absent.error(), ErrTargetAbsent));

  // Denied access must not look like a missing list, or OpenVM would go on with no points.
  Result<VM> denied = OpenVM(std::make_shared<DenyOpen>(target, "points.json"), "vms/vm1");
  ASSERT_FALSE(denied);
  EXPECT_FALSE(Is(denied.error(), ErrTargetAbsent)) << denied.error().Message();

  ASSERT_FALSE(WriteFileAtomic(VMHost("points.json"), "{not json", 0644));
  Result<VM> bad = OpenVM(target, "vms/vm1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrCorrupt));
  EXPECT_TRUE(bad.error().Message().starts_with("local: store is corrupt: points.json: "))
      << bad.error().Message();

  // With the file gone the same folder opens again, this time with an empty list.
  ASSERT_EQ(::unlink(VMHost("points.json").c_str()), 0);
  Result<VM> missing = OpenVM(target, "vms/vm1");
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_TRUE(missing->PointList().empty());

  ASSERT_FALSE(WriteFileAtomic(VMHost("vm.json"), "[1,", 0644));
  Result<VM> bad_vm = OpenVM(target, "vms/vm1");
  ASSERT_FALSE(bad_vm);
  EXPECT_TRUE(bad_vm.error().Message().starts_with("local: store is corrupt: vm.json: "));
}

}  // namespace
}  // namespace vellbrim::local
