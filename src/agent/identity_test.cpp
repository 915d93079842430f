/*
 * Checks the rules for the agent id and the host facts on made-up values, then on the machine the
 * test runs on. The made-up values reach the failures and build numbers that one machine cannot
 * show. The later checks compare AgentID and hostInfo with fresh platform reads, so they hold on
 * different hosts.
 */
#include "agent/identity.h"

#include <gtest/gtest.h>

#include "platform/machine.h"

namespace vellbrim::agent {
namespace {

TEST(AgentID, MachineIDElseHostNameLowerCased) {
  const Result<std::string> none = Fail(Error::New("unreadable"));
  EXPECT_EQ(agentIDFrom(std::string("4C4C4544-ABCD"), std::string("HV1")), "4c4c4544-abcd");
  // A machine id that was read but is empty falls back to the host name just like a failed read.
  EXPECT_EQ(agentIDFrom(std::string(""), std::string("HV1")), "hv1");
  EXPECT_EQ(agentIDFrom(none, std::string("HV1")), "hv1");
  EXPECT_EQ(agentIDFrom(none, none), "");

  const std::string first = AgentID();
  EXPECT_EQ(first, agentIDFrom(platform::MachineID(), platform::HostName()));
  EXPECT_EQ(AgentID(), first);
}

TEST(HostInfo, FromVersionValues) {
  struct Case {
    const char* name;
    WindowsVersion in;
    std::string os_name, os_build;
  };
  // 22000 is the lowest build that is renamed. An update revision of 0 is still a known one and
  // gives "20348.0", while a revision without a build gives the empty text.
  const Case cases[] = {
      {"build 22000 with UBR",
       {"Windows 10 Pro", "21H2", "22000", 2538},
       "Windows 11 Pro",
       "22000.2538"},
      {"later build, only the first name",
       {" Windows 10 Pro Windows 10 ", "", "26100", {}},
       "Windows 11 Pro Windows 10",
       "26100"},
      {"below 22000", {"Windows 10 Pro", "22H2", "19045", 4291}, "Windows 10 Pro", "19045.4291"},
      {"build not a number",
       {"Windows 10 Pro", "", "6.1.0-18-amd64", {}},
       "Windows 10 Pro",
       "6.1.0-18-amd64"},
      {"server stays",
       {"Windows Server 2022 Standard", "21H2", "20348", 0},
       "Windows Server 2022 Standard",
       "20348.0"},
      {"UBR without build", {"Windows 10 Pro", "", "", 5}, "Windows 10 Pro", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runsummary::HostInfo h = hostInfoFrom("HV1", c.in);
    EXPECT_EQ(h.Name, "HV1");
    EXPECT_EQ(h.OS, "windows");
    EXPECT_EQ(h.Arch, "amd64");
    EXPECT_EQ(h.OSName, c.os_name);
    EXPECT_EQ(h.OSVersion, c.in.DisplayVersion);
    EXPECT_EQ(h.OSBuild, c.os_build);
  }
}

TEST(HostInfo, ThisHostThroughTheStandIns) {
  runsummary::HostInfo h = hostInfo();
  EXPECT_EQ(h.Name, platform::HostName().value());
  EXPECT_EQ(h.OSBuild, platform::BuildNumber().value());
  EXPECT_EQ(h.OSName, platform::ProductName().value_or(""));
}

}  // namespace
}  // namespace vellbrim::agent
