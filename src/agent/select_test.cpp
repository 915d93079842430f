/*
 * Runs one fixed list of four VM names through the selection with a table of pattern pairs and
 * compares the names that come back, order included.
 */
#include "agent/select.h"

#include <gtest/gtest.h>

namespace vellbrim::agent {
namespace {

std::vector<std::string> Names(const std::vector<hyperv::VMSummary>& vms) {
  std::vector<std::string> out;
  for (const auto& vm : vms) out.push_back(vm.Name);
  return out;
}

TEST(SelectVMs, IncludeThenExcludeInInputOrder) {
  std::vector<hyperv::VMSummary> all;
  for (const char* name : {"Web02", "db01", "web01", "build"}) all.push_back({name, "", "Running", 2, "9.0"});
  struct Case {
    std::vector<std::string> include, exclude, want;
  };
  // In the third row the include patterns admit Web02, db01 and web01; web02 then removes Web02
  // despite its capital.
  const Case cases[] = {
      {{}, {}, {"Web02", "db01", "web01", "build"}},
      {{"web*"}, {}, {"Web02", "web01"}},
      {{"WEB*", "db0?"}, {"web02"}, {"db01", "web01"}},
      {{}, {"*"}, {}},
      {{"[bd]*"}, {"build"}, {"db01"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(SelectVMs(all, c.include, c.exclude)), c.want);
  }
}

}  // namespace
}  // namespace vellbrim::agent
