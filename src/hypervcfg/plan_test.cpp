/*
 * Feeds Plan with made-up sizes and errno values, so no real files are needed. The table covers
 * which files are taken and the exact error text, and a separate test checks that the cause
 * survives wrapping.
 */
#include "hypervcfg/plan.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "core/syserror.h"

namespace vellbrim::hypervcfg {
namespace {

constexpr char kVmcx[] = R"(C:\VMs\Virtual Machines\6b1c.vmcx)";
constexpr char kVmgs[] = R"(C:\VMs\Virtual Machines\6b1c.vmgs)";

TEST(Plan, Decisions) {
  // A file's size, or the errno of reading it.
  struct Stat {
    int64_t size;
    int err;
  };
  struct Case {
    const char* name;
    Stat vmcx, vmgs;
    std::vector<std::string> paths;  // empty: an error
    std::string err;
  };
  const std::string vmcx = kVmcx, vmgs = kVmgs;
  // ENOTDIR has to count as not existing just like ENOENT, while EACCES must not. In a Stat, {0,
  // 0} is a file that was read and has no bytes, not a missing one.
  const Case cases[] = {
      {"both", {10, 0}, {5, 0}, {vmcx, vmgs}, ""},
      {"no vmgs", {10, 0}, {0, ENOENT}, {vmcx}, ""},
      {"vmgs under a file", {10, 0}, {0, ENOTDIR}, {vmcx}, ""},
      {"empty vmgs", {10, 0}, {0, 0}, {}, "configuration file " + vmgs + " is empty"},
      {"vmgs unreadable", {10, 0}, {0, EACCES}, {},
       "configuration file " + vmgs + ": stat " + vmgs + ": Permission denied"},
      {"empty vmcx", {0, 0}, {5, 0}, {}, "configuration file " + vmcx + " is empty"},
      {"vmcx missing", {0, ENOENT}, {5, 0}, {},
       "configuration file " + vmcx + ": stat " + vmcx + ": No such file or directory"},
  };
  auto stat = [](const Stat& s, const std::string& path) {
    return FileStat{s.size, s.err != 0 ? ErrnoError(s.err, "stat", path) : Error()};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bundle> b = Plan(vmcx, stat(c.vmcx, vmcx), vmgs, stat(c.vmgs, vmgs));
    if (c.paths.empty()) {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(b->Paths(), c.paths);
    EXPECT_EQ(b->HasVmgs, c.paths.size() == 2);
    EXPECT_EQ(b->Vmgs, c.paths.size() == 2 ? vmgs : "");
  }
}

TEST(Plan, ReadErrorsStayReachable) {
  // The .vmgs is given 5 bytes and no error, so the failure can only come from the .vmcx.
  Result<Bundle> b = Plan(kVmcx, {0, ErrnoError(ENOENT, "stat", kVmcx)}, kVmgs, {5, {}});
  ASSERT_FALSE(b);
  // A missing .vmcx is still a failure, and callers can tell why.
  EXPECT_TRUE(Is(b.error(), ErrNotExist));
}

}  // namespace
}  // namespace vellbrim::hypervcfg
