/*
 * Covers the job helpers one by one and through Normalise, mostly with tables of inputs and exact
 * results. The refusal cases compare full messages, which also fixes the order in which Normalise
 * checks fields when a job breaks more than one rule. Existence tests are small lambdas or sets of
 * names, and times are computed from a constant, so neither the disk nor the real clock is
 * involved.
 */
#include "schedjob/job.h"

#include <gtest/gtest.h>

namespace vellbrim::schedjob {
namespace {

using Strings = std::vector<std::string>;

TEST(CleanPath, Shapes) {
  struct Case {
    std::string in, want;
    bool abs;
  };
  // A refused path comes back exactly as given, as "\\server1\" with its trailing separator shows.
  // A share needs both a server and a share name, and its leading separators have to be
  // backslashes.
  for (const Case& c : std::vector<Case>{
           {"D:", "D:", false},
           {R"(data\x)", R"(data\x)", false},
           {R"(D:\)", R"(D:\)", true},
           {"d:/data/", "d:/data", true},
           {R"(\\server1\backup\)", R"(\\server1\backup)", true},
           {R"(\\server1)", R"(\\server1)", false},
           {R"(\\server1\)", R"(\\server1\)", false},
           {"//server/share", "//server/share", false},
       }) {
    auto [got, abs] = CleanPath(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(abs, c.abs) << c.in;
  }
}

TEST(Normalise, Refusals) {
  struct Case {
    Job job;
    std::string err;
  };
  auto file_job = [](Strings paths) {
    Job j;
    j.Times = {"01:00"};
    j.Paths = std::move(paths);
    return j;
  };
  // The blank exclude would be skipped later on, but it makes the list non-empty, and that alone
  // requires folders.
  Job vm_excl{.Times = {"01:00"}, .ExcludePaths = {" "}};
  Job bad_time{.Times = {"7:30", "25:00"}};
  Job dot_time{.Times = {" 7.30"}};
  Job both = file_job({R"(D:\Data)"});
  // A blank VM name is enough for the refusal, since the list is tested before blanks are dropped.
  both.VMs = {" "};
  Job outside = file_job({R"(D:\Data)"});
  outside.ExcludePaths = {R"(E:\Other)"};
  Job rel_excl = file_job({R"(D:\Data)"});
  rel_excl.ExcludePaths = {"Other"};
  Job full = file_job({R"(D:\Data)"});
  full.Mode = "full";
  // Breaks two rules at once, a format on a VM job and a number out of range; the expected message
  // is the one about the job kind.
  Job vm_pack{.Times = {"01:00"}, .PackFormat = 3};
  Job pack_neg = file_job({R"(D:\Data)"});
  pack_neg.PackFormat = -1;
  Job pack_3 = file_job({R"(D:\Data)"});
  pack_3.PackFormat = 3;
  Job seal_neg = file_job({R"(D:\Data)"});
  seal_neg.SealGiB = -2;
  Job vm_seal{.Times = {"01:00"}, .SealGiB = 8};

  for (const Case& c : std::vector<Case>{
           {file_job({"D:"}),
            R"("D:" is not an absolute path: it has to start with a drive letter, like D:\data)"},
           {file_job({R"(data\x)"}), R"("data\\x" is not an absolute path: it has to start with a drive letter, like D:\data)"},
           {file_job({R"(\\server1)"}), R"("\\\\server1" is not an absolute path: it has to start with a drive letter, like D:\data)"},
           {vm_excl, "the job leaves directories out but names none to back up"},
           {bad_time, R"("25:00" is not a time of the form HH:MM)"},
           {dot_time, R"(" 7.30" is not a time of the form HH:MM)"},
           {both, "a job covers VMs or paths, not both"},
           {outside, R"(the excluded "E:\\Other" is not inside any directory this job backs up (D:\Data), so it would leave nothing out)"},
           {rel_excl, R"(the excluded "Other" is not an absolute path: it has to start with a drive letter, like E:\Shared\Shared)"},
           {full, "mode must be incremental or reconcile"},
           {vm_pack, "a pack format belongs to a file job, and this one backs up no directories"},
           {pack_neg, "pack format must be 1 or 2, not -1"},
           {pack_3, "pack format must be 1 or 2, not 3"},
           {seal_neg, "seal size must be at least 1 GiB, not -2"},
           {vm_seal, "a seal size belongs to a file job, and this one backs up no directories"},
       }) {
    auto got = Normalise(c.job);
    ASSERT_FALSE(got.has_value()) << c.err;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

TEST(Normalise, CanonicalForm) {
  Job in{.Name = " Files ",
         .Times = {" 7:30 ", "7:30"},
         .Weekdays = {" MON", " "},
         .Destinations = {" store1 ", "store1", ""},
         .Paths = {R"(D:\Data\)", R"(d:\data)", " ", "e:/x/"},
         .ExcludePaths = {R"(D:\Data)", R"(d:\DATA\tmp)", R"(D:\data\tmp\)", R"(D:\)"},
         .Mode = " Reconcile",
         .PackFormat = 2,
         .SealGiB = 8};
  auto got = Normalise(in);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Name, "Files");
  // Times are trimmed but neither padded nor de-duplicated.
  EXPECT_EQ(got->Times, (Strings{"7:30", "7:30"}));
  // A blank weekday is kept as an empty entry, where blank paths and VM names are dropped.
  EXPECT_EQ(got->Weekdays, (Strings{"mon", ""}));
  EXPECT_EQ(got->Destinations, (Strings{"store1", ""}));
  // "d:\data" repeats the first folder in another case and goes; "e:/x" shows that forward slashes
  // are not rewritten.
  EXPECT_EQ(got->Paths, (Strings{R"(D:\Data)", "e:/x"}));
  EXPECT_EQ(got->ExcludePaths, (Strings{R"(D:\Data)", R"(d:\DATA\tmp)", R"(D:\)"}));
  EXPECT_EQ(got->Mode, "reconcile");
  EXPECT_EQ(got->PackFormat, 2);
  EXPECT_EQ(got->SealGiB, 8);

  // "Full" is refused for a file job but accepted here, because the modes of VM jobs are not
  // checked.
  Job vm{.Times = {"01:00"}, .VMs = {" Db ", "", "Db"}, .Destination = " ", .Mode = "Full"};
  auto v = Normalise(vm);
  ASSERT_TRUE(v.has_value());
  // Only the blank name goes; the repeated "Db" stays, as VM names are not de-duplicated.
  EXPECT_EQ(v->VMs, (Strings{"Db", "Db"}));
  EXPECT_EQ(v->Mode, "full");
  EXPECT_EQ(v->Destinations, (Strings{""}));
  EXPECT_EQ(v->Destination, "");

  Job file{.Times = {"01:00"}, .Destination = "store1", .Paths = {R"(D:\)"}};
  auto f = Normalise(file);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Mode, "incremental");
  EXPECT_EQ(f->Paths, (Strings{R"(D:\)"}));
  EXPECT_EQ(f->Destinations, (Strings{"store1"}));
}

TEST(Overlaps, Table) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // "D:\Database" shares its first letters with "D:\Data" without lying inside it, and
  // "D:\Data\x\.." has to be resolved to "D:\Data" before it can match.
  for (const Case& c : std::vector<Case>{
           {R"(D:\Data)", R"(d:\data\)", true},
           {R"(D:\Data)", R"(D:\Data\sub)", true},
           {R"(D:\Data\sub)", "D:/data", true},
           {R"(D:\Data)", R"(D:\Database)", false},
           {R"(D:\Data\x\..)", R"(D:\data\y)", true},
           {"", R"(D:\Data)", false},
       }) {
    EXPECT_EQ(Overlaps(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

TEST(Same, CaseOfPathsAndVMsButNotTimes) {
  Job a{.Times = {"07:30"}, .Paths = {R"(D:\Data)"}, .ExcludePaths = {R"(D:\Data\Tmp)"}};
  Job b = a;
  b.Paths = {R"(d:\data)"};
  b.ExcludePaths = {R"(d:\DATA\tmp)"};
  b.Name = "other";
  EXPECT_TRUE(Same(*Normalise(a), *Normalise(b)));
  // The same minute as "07:30" written differently, which is enough to make the jobs differ.
  b.Times = {"7:30"};
  EXPECT_FALSE(Same(*Normalise(a), *Normalise(b)));

  Job v1{.Times = {"01:00"}, .VMs = {"Db"}};
  Job v2{.Times = {"01:00"}, .VMs = {"DB"}};
  EXPECT_TRUE(Same(*Normalise(v1), *Normalise(v2)));
  v2.Destinations = {"store1"};
  EXPECT_FALSE(Same(*Normalise(v1), *Normalise(v2)));
}

TEST(MissingSources, OrderAndVMTest) {
  Job j{.VMs = {"Db", "Web"},
        .Paths = {R"(D:\Gone)", R"(D:\Here)"},
        .ExcludePaths = {R"(D:\Here\Gone)"}};
  // "web" is the only known VM, so "Web" is found through lower-casing and "Db" is reported in the
  // job's spelling.
  auto dir_exists = [](const std::string& p) { return p == R"(D:\Here)"; };
  auto vms = VMExistsFrom({"web"});
  EXPECT_EQ(MissingSources(j, dir_exists, vms),
            (Strings{R"(D:\Gone)", R"(D:\Here\Gone)", "vm:Db"}));
  EXPECT_EQ(BrokenSources(j, dir_exists, vms).back(), (Source{SourceVM, "Db"}));

  auto unknown = VMExistsFrom({});
  EXPECT_TRUE(unknown("anything"));
  EXPECT_TRUE(vms("WEB"));
}

TEST(Keys, QuotesEveryField) {
  Job j{.Name = "N\"1",
        .Times = {"01:00", "02:00"},
        .Destination = "s",
        .Paths = {R"(D:\x)"},
        .Mode = "incremental",
        .PackFormat = 2};
  // A default job still yields a line with all ten fields, so an empty entry in the list changes
  // the key.
  EXPECT_EQ(Keys({j, Job{}}),
            "\"N\\\"1\"|[\"01:00\" \"02:00\"]|[]|[]|\"s\"|[]|[\"D:\\\\x\"]|[]|\"incremental\"|2\n"
            "\"\"|[]|[]|[]|\"\"|[]|[]|[]|\"\"|0\n");
}

TEST(MissingCheck, Due) {
  using std::chrono::minutes;
  const Clock::time_point t0 = Clock::time_point(std::chrono::hours(24 * 20000));
  MissingCheck c;
  EXPECT_TRUE(c.Due("k", t0, MissingEvery));
  EXPECT_FALSE(c.Due("k", t0, MissingEvery));
  EXPECT_FALSE(c.Due("k", t0 + minutes(4), MissingEvery));
  // The new key is due at once and restarts the period at minute 4. Minute 8 is then 4 minutes in
  // and not due, while minute 9 is exactly 5 and due.
  EXPECT_TRUE(c.Due("k2", t0 + minutes(4), MissingEvery));
  EXPECT_FALSE(c.Due("k2", t0 + minutes(8), MissingEvery));
  EXPECT_TRUE(c.Due("k2", t0 + minutes(9), MissingEvery));
  EXPECT_TRUE(c.Due("k2", t0 + minutes(1), MissingEvery));  // the clock moved back
  // The call at minute 1 stored that earlier time, so minute 2 falls within the new period.
  EXPECT_FALSE(c.Due("k2", t0 + minutes(2), MissingEvery));
}

TEST(Normalise, ThousandsOfPathsInLinearTime) {
  Job j{.Times = {"01:00"}};
  // Each of the 10000 folders occurs twice, 10000 entries apart. Comparing every entry with those
  // already kept would take about 100 million comparisons, which the set in AddUnlessSeen avoids.
  for (int i = 0; i < 20000; ++i) j.Paths.push_back(fmt::format(R"(D:\Data\{})", i % 10000));
  auto got = Normalise(j);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Paths.size(), 10000u);
}

}  // namespace
}  // namespace vellbrim::schedjob
