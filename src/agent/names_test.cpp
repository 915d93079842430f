/*
 * Checks, through two tables, how VM names become backup ids and which names the glob patterns
 * accept. Each row is checked with EXPECT, so a failing row does not hide the later ones.
 */
#include "agent/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellbrim::agent {
namespace {

TEST(BackupID, Table) {
  struct Case {
    std::string prefix, name, want;
  };
  // In the first row " (" collapses into one dash, and the dash left by ")" is trimmed from the
  // end. The two bytes of "ä" form one run, hence a single dash.
  const Case cases[] = {
      {"hv1-", "SQL Server (prod)", "hv1-SQL-Server-prod"},
      {"", "***", "vm"},
      {"", "a..b", "a..b"},
      {"", ".x-", "x"},
      {"", "", "vm"},
      {"", "-.-", "vm"},
      {"", "Dätenbank  01", "D-tenbank-01"},
      {"p_", "web_01.lab", "p_web_01.lab"},
  };
  for (const Case& c : cases) EXPECT_EQ(BackupID(c.prefix, c.name), c.want) << c.name;
}

TEST(MatchName, Table) {
  struct Case {
    std::vector<std::string> patterns;
    std::string name;
    bool want;
  };
  // For "*a*b" on "xaybzb", the first "b" is passed over because "zb" would remain; the last one
  // ends the name.
  const Case cases[] = {
      {{}, "sql01", false},           {{"SQL*"}, "sql01", true},
      {{"sql*"}, "MySQL", false},     {{"*sql*"}, "MySQL01", true},
      {{"web-?"}, "WEB-1", true},     {{"web-?"}, "web-10", false},
      {{"web-[0-4]"}, "web-3", true}, {{"web-[^0-4]"}, "web-3", false},
      {{"web-[0-4"}, "web-3", false},  // not a valid glob: matches nothing
      {{"[]"}, "x", false},           {{"[", "x"}, "x", true},
      {{"a*"}, "a\\b", false},  // a star never spans the separator
      {{"a\\*"}, "a\\b", true},       {{"*"}, "", true},
      {{"ÄPFEL*"}, "äpfel-vm", true}, {{"?"}, "é", true},
      {{"*a*b"}, "xaybzb", true},     {{"*a*b"}, "xaybzbc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchName(c.patterns, c.name), c.want)
        << (c.patterns.empty() ? "" : c.patterns[0]) << " ~ " << c.name;
  }
}

}  // namespace
}  // namespace vellbrim::agent
