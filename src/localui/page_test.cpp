/*
 * Renders whole pages from hand-made Data records and searches the text for what must and must not
 * be there. The cases go from a nearly empty record, through one whose values are full of markup
 * characters, to one with filled rows, badges and forms. The searched strings are pieces of the
 * built-in template's markup, so a change to the template's wording or attribute order has to be
 * matched here. The last case checks the byte conversion on its own.
 */
#include "localui/page.h"

#include <gtest/gtest.h>

namespace vellbrim::localui {
namespace {

// Uses EXPECT because ASSERT cannot return from a function with a result. After a failure the
// caller goes on with an empty page, on which searches for expected text fail too.
std::string MustRender(const Data& d) {
  Result<std::string> out = Render(d);
  EXPECT_TRUE(out) << out.error().Message();
  return out ? *out : "";
}

// Moves on by one character after each hit, so overlapping hits count: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Page, ParsesAndShowsWhatIsNotSet) {
  ASSERT_FALSE(Page());
  Data d;
  d.Host = "HV01";
  d.Version = "0.2.0-dev";
  d.ConfigPath = "C:\\ProgramData\\vellbrim\\config.json";
  const std::string page = MustRender(d);
  EXPECT_NE(page.find("<title>HV01 - vellbrim</title>"), std::string::npos);
  EXPECT_NE(page.find("vellbrim 0.2.0-dev"), std::string::npos);
  for (const char* text : {"not set", "not enrolled", "There is no local destination yet.",
                           "Nothing is scheduled.", "No virtual machines were reported."}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  // The closing quote is left out so that a banner with further class names is found as well.
  // Neither Error nor Message is set here.
  EXPECT_EQ(page.find("class=\"banner"), std::string::npos);
  EXPECT_EQ(page.find("Volumes of this host"), std::string::npos);
}

// Every value reaches the page as text: in elements, attributes and the
// confirmation prompts, which the page's one fixed handler reads from an
// attribute.
TEST(Page, EscapesEveryValue) {
  // Holds all five characters that matter in element text and quoted attributes: both angle
  // brackets, both quotes and the ampersand.
  const std::string evil = "<img src=x onerror=alert(1)>'\"&";
  const std::string escaped = "&lt;img src=x onerror=alert(1)&gt;&apos;&quot;&amp;";
  Data d;
  d.Host = evil;
  d.Error = evil;
  d.Message = evil;
  d.CSRFToken = "tok";
  d.Targets = {{.Name = evil, .Type = "local", .Root = evil, .Problem = evil}};
  // One VM job and one file job, so that VMList and Folders both carry the markup. The ""
  // destination stands for PBS.
  d.Jobs = {{.Name = evil, .Times = "22:00", .Dests = {evil, ""}, .VMList = evil},
            {.Name = "Files", .Times = "23:00", .Dests = {""}, .Folders = evil}};
  d.VMs = {{.Name = evil, .State = "Running", .Disks = {{.File = evil}}, .BackupID = "x"}};
  const std::string page = MustRender(d);
  EXPECT_EQ(page.find(evil), std::string::npos);
  // Also catches a value that was escaped in part, which the search for the whole string would
  // miss.
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("data-prompt=\"Remove the destination " + escaped + "?\""), std::string::npos);
  EXPECT_NE(page.find("data-prompt=\"Remove the job " + escaped + "?\""), std::string::npos);
  EXPECT_NE(page.find("name=\"vm\" value=\"" + escaped + "\""), std::string::npos);
  EXPECT_NE(page.find("name=\"exclude\" value=\"" + escaped + "\""), std::string::npos);
  // The only script on the page is the fixed confirmation handler.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  // One destination and two jobs give three removal prompts. The next count finds the same three
  // with the exact handler text, so no value has got into the handler itself.
  EXPECT_EQ(Count(page, "onsubmit="), 3u);
  EXPECT_EQ(Count(page, "onsubmit=\"return confirm(this.dataset.prompt)\""), 3u);
}

TEST(Page, RowsBadgesAndForms) {
  Data d;
  d.PBS = "pbs.example:8007";
  d.Manager = "https://manager.example";
  d.CSRFToken = "0123abcd";
  d.Targets = {{.Name = "nas", .Type = "smb", .Root = "\\\\nas\\store", .Username = "svc",
                .HasPass = true},
               {.Name = "usb", .Type = "local", .Root = "E:\\Backups", .Free = "10.00 GiB",
                .FS = "NTFS"}};
  d.Volumes = {{.MountPoint = "E:\\", .FileSystem = "NTFS", .DriveType = "fixed",
                .FreeBytes = 3ULL << 29, .Supported = true}};
  d.Jobs = {{.Name = "Nightly", .Times = "22:00", .Dests = {"", "usb"}, .Next = "Fri 18 Dec 22:00",
             .VMList = "every selected VM"}};
  d.VMs = {{.Name = "web01",
            .State = "Running",
            .Selected = false,
            .Disks = {{.File = "os.vhdx", .Boot = true}, {.File = "data.vhdx", .Excluded = true}},
            .BackupID = "hv-web01"},
           {.Name = "empty", .State = "Off", .Selected = true}};
  const std::string page = MustRender(d);
  for (const char* text :
       {"pbs.example:8007", "https://manager.example", "<span class=\"badge\">SMB</span>",
        "<span class=\"badge\">USB / local</span>", "password stored", "machine account",
        "10.00 GiB NTFS", "<td>1.5 GiB</td>", "Volumes of this host",
        "<span class=\"badge pbs\">PBS</span> then <span class=\"badge\">usb</span>",
        "Fri 18 Dec 22:00", "not selected for backup", "hv-web01",
        "value=\"os.vhdx\" disabled> os.vhdx <span class=\"badge\">boot</span>",
        "value=\"data.vhdx\" checked>",
        "<input type=\"checkbox\" name=\"destinations\" value=\"\"> PBS"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  // PBS and Manager are filled, so the fallback texts that the first test looks for must be gone.
  EXPECT_EQ(page.find("not set"), std::string::npos);
  EXPECT_EQ(page.find("not enrolled"), std::string::npos);
  // One save button: the VM without disks has none.
  EXPECT_EQ(page.find("<button type=\"submit\">Save</button>"),
            page.rfind("<button type=\"submit\">Save</button>"));
  // Every form carries the token.
  EXPECT_EQ(Count(page, "<form"), 7u);
  EXPECT_EQ(Count(page, "name=\"csrf_token\" value=\"0123abcd\""), 7u);
}

TEST(Page, FreeGIB) {
  EXPECT_DOUBLE_EQ(FreeGIB(0), 0);
  EXPECT_DOUBLE_EQ(FreeGIB(3ULL << 29), 1.5);
  // UINT64_MAX has no exact double and rounds up to 2^64, and 2^64 / 2^30 is 2^34, which is
  // 17179869184.
  EXPECT_DOUBLE_EQ(FreeGIB(UINT64_MAX), 17179869184.0);
}

}  // namespace
}  // namespace vellbrim::localui
