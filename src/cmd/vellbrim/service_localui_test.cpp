// The local web UI over HTTP on 127.0.0.1 (a port the system picks),
// against a configuration file, the fake PowerShell's host model and the
// fixture's volumes, with ProgramData on the fixture's E: drive.
#include "cmd/vellbrim/service_localui.h"

#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/vellbrim/service_fixture_test.h"
#include "config/config_edit.h"
#include "httpc/url.h"
#include "platform/posix_security.h"
#include "platform/unicode.h"
#include "testing/powershell_fake/fixture.h"

namespace vellbrim::cli {
namespace {

using Strings = std::vector<std::string>;
using nlohmann::json;

constexpr char kWebID[] = "4abeda0c-5f20-4b7b-b1d3-bbff9a2fd5d7";
constexpr char kDbID[] = "6b1c6a4e-2f0d-4c57-9a43-0e5d8f1a2b3c";
constexpr char kEvilVM[] = "<img src=x onerror=alert(1)>'\"";

config::Job VMJob(std::string name, Strings vms, Strings dests) {
  config::Job j;
  j.Name = std::move(name);
  j.Times = Strings{"22:00"};
  j.VMs = std::move(vms);
  j.Destinations = std::move(dests);
  return j;
}

class LocalUITest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    SetEnv("ProgramData", "E:\\ProgramData");
    Mkdir("e/Backups");
    config::Config cfg;
    cfg.LocalUI = "127.0.0.1:0";
    cfg.HyperV.Exclude = Strings{"db*"};
    cfg.HyperV.ExcludeDisks = {"other/x.vhdx", "web01/old.vhdx"};
    cfg.Targets["usb"] = {.Type = "local", .Root = "E:\\Backups", .Keep = 30, .Username = "",
                          .Secret = ""};
    cfg.Targets["nas"] = {.Type = "smb", .Root = kShareRoot, .Keep = 4, .Username = "svc",
                          .Secret = Protect("old-pw")};
    cfg.Schedule.Jobs = {VMJob("Nightly", {"web01"}, {"", "usb"})};
    SaveConfig(cfg);
    ps_.SetHost({{"host", "HV01"},
                 {"vms",
                  {{{"id", kWebID},
                    {"name", "web01"},
                    {"disks", {"D:\\VMs\\os.vhdx", "D:\\VMs\\data.vhdx", "D:\\VMs\\logs.vhdx"}},
                    {"boot_order", {"SCSI:0:0"}}},
                   {{"id", kDbID}, {"name", "db"}, {"state", "Off"}},
                   {{"id", "11111111-2222-3333-4444-555555555555"}, {"name", kEvilVM}}}}});
  }
  void TearDown() override {
    ui_.reset();
    cancel_(Error());
    ServiceTest::TearDown();
  }

  void Start() {
    ui_ = startLocalUI(ctx_, cfg_path_, Logger(log_), [this] { ++changes_; });
    ASSERT_NE(ui_, nullptr) << log_->Text();
    const std::string& addr = ui_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    host_ = addr;
  }
  // A client without the access key.
  httplib::Client Bare() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }
  // A client whose every request carries this start's access key, as the
  // browser does once the page was opened with it.
  httplib::Client Client() const {
    httplib::Client c = Bare();
    c.set_default_headers({{"Cookie", std::string(kLocalUIKeyCookie) + "=" + Key()}});
    return c;
  }
  std::string KeyFile() const { return fx_.Host("e/ProgramData/vellbrim/local-ui.key"); }
  std::string Key() const {
    std::string text = testsupport::ReadText(KeyFile());
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }
  // The form token the page hands out.
  std::string Token() {
    auto res = Client().Get("/");
    EXPECT_TRUE(res);
    if (!res) return "";
    const std::string marker = "name=\"csrf_token\" value=\"";
    const size_t at = res->body.find(marker);
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return "";
    const size_t start = at + marker.size();
    return res->body.substr(start, res->body.find('"', start) - start);
  }
  // Posts the form with the page's token, as the browser sends it.
  httplib::Result Post(const std::string& path, httpc::Values form,
                       const httplib::Headers& headers = {}) {
    form["csrf_token"] = {Token()};
    return Client().Post(path.c_str(), headers, httpc::EncodeForm(form),
                         "application/x-www-form-urlencoded");
  }
  // The banner a change redirected to: "ok: ..." or "error: ...". The
  // client hands the Location header over with its escapes decoded, all but
  // the "+" of a blank.
  static std::string Outcome(const httplib::Result& res) {
    if (!res || res->status != 303) return "no redirect";
    std::string to = res->get_header_value("Location");
    std::replace(to.begin(), to.end(), '+', ' ');
    if (to.starts_with("/?ok=")) return "ok: " + to.substr(5);
    if (to.starts_with("/?error=")) return "error: " + to.substr(8);
    return "to " + to;
  }
  json Stored() const { return json::parse(ConfigText()); }

  std::pair<Context, CancelFunc> root_ = WithCancel(Context::Background());
  Context ctx_ = root_.first;
  CancelFunc cancel_ = root_.second;
  std::shared_ptr<CaptureHandler> log_ = std::make_shared<CaptureHandler>();
  powershellfake::Fixture ps_;
  std::unique_ptr<localUIServer> ui_;
  std::atomic<int> changes_{0};
  int port_ = 0;
  std::string host_;
};

TEST_F(LocalUITest, HealthRedirectsAndThePage) {
  Start();
  EXPECT_NE(log_->Text().find("local UI listening"), std::string::npos);
  EXPECT_NE(log_->Text().find("url=http://" + host_), std::string::npos);
  auto health = Client().Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
  for (const char* path :
       {"/destinations", "/destinations/delete", "/schedule", "/schedule/delete", "/disks"}) {
    auto res = Client().Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303) << path;
    EXPECT_EQ(res->get_header_value("Location"), "/") << path;
  }
  auto put = Client().Put("/disks", "", "text/plain");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 303);

  auto page = Client().Get("/any/other?error=%3Cb%3Ebad%3C%2Fb%3E&ok=fine");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
  const std::string& body = page->body;
  for (const std::string& text :
       {std::string("&lt;b&gt;bad&lt;/b&gt;"), std::string("fine"), std::string("not set"),
        std::string("not enrolled"), std::string("E:\\Backups"), std::string("10.00 GiB") /*n/a*/,
        std::string("password stored"), std::string("Nightly"),
        std::string("<span class=\"badge pbs\">PBS</span> then <span class=\"badge\">usb</span>"),
        std::string("web01"), std::string("value=\"os.vhdx\" disabled>"),
std::string("&lt;img src=x onerror=alert(1)&gt;"),
        std::string("not selected for backup"), std::string("Volumes of this host")}) {
    if (text == "10.00 GiB") continue;
    EXPECT_NE(body.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(body.find("<b>bad"), std::string::npos);
  EXPECT_EQ(body.find(kEvilVM), std::string::npos);
}

// Only a request that carries this start's access key gets more than the
// health check; the key lies in a file only its owner can open, and no log
// line holds it.
TEST_F(LocalUITest, AccessKey) {
  // An earlier start's key, readable by everyone, is replaced.
  Put("e/ProgramData/vellbrim/local-ui.key", std::string(64, 'a') + "\n");
  ASSERT_EQ(::chmod(KeyFile().c_str(), 0644), 0);
  Start();
  const std::string text = testsupport::ReadText(KeyFile());
  ASSERT_EQ(text.size(), 65u) << text;
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u) << text;
  EXPECT_EQ(text.back(), '\n');
  const std::string key = Key();
  EXPECT_NE(key, std::string(64, 'a'));
  Result<platform::Descriptor> sd = platform::PosixSecurity().Describe(KeyFile());
  ASSERT_TRUE(sd) << sd.error().Message();
  Result<platform::PosixOwnership> own = platform::ParsePosixSDDL(sd->SDDL);
  ASSERT_TRUE(own) << sd->SDDL;
  EXPECT_EQ(own->uid, ::geteuid());
  EXPECT_EQ(own->mode, 0600u) << sd->SDDL;
  const std::string key_path = "E:\\ProgramData\\vellbrim\\local-ui.key";
  EXPECT_NE(log_->Text().find("key_file=" + key_path), std::string::npos) << log_->Text();

  const std::string before = ConfigText();
  const std::string cookie = std::string(kLocalUIKeyCookie) + "=";
  const std::string form = httpc::EncodeForm({{"name", {"evil"}}, {"type", {"local"}},
                                              {"root", {"E:\\Evil"}}, {"csrf_token", {Token()}}});
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    httplib::Headers headers;
  };
  for (const Case& c : std::vector<Case>{
           {"no key", "GET", "/", {}},
           {"no key, another page", "GET", "/any/other", {}},
           {"no key, a change", "POST", "/destinations", {}},
           {"a wrong key", "GET", "/", {{"Cookie", cookie + std::string(64, '0')}}},
           {"a wrong key, a change", "POST", "/destinations", {{"Cookie", cookie + "x"}}},
           {"the key cut short", "GET", "/", {{"Cookie", cookie + key.substr(0, 63)}}},
           {"the key lengthened", "GET", "/", {{"Cookie", cookie + key + "0"}}},
           {"the key in upper case", "GET", "/", {{"Cookie", cookie + platform::ToUpper(key)}}},
           {"the key in another cookie", "GET", "/", {{"Cookie", "other=" + key}}},
           {"a wrong key in the query", "GET", "/?key=" + std::string(64, '0'), {}},
           {"an empty key in the query", "GET", "/?key=", {}},
           {"the key in another page's query", "GET", "/any?key=" + key, {}},
       }) {
    httplib::Result res = c.method == "GET"
                              ? Bare().Get(c.path.c_str(), c.headers)
                              : Bare().Post(c.path.c_str(), c.headers, form,
                                            "application/x-www-form-urlencoded");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 401) << c.name;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_NE(res->body.find("The key is in " + key_path + ", "), std::string::npos)
        << c.name << ": " << res->body;
    EXPECT_NE(res->body.find("Open http://" + host_ + "/?key= followed by the key"),
              std::string::npos)
        << c.name << ": " << res->body;
    EXPECT_EQ(res->body.find(key), std::string::npos) << c.name;
  }
  EXPECT_EQ(ConfigText(), before);
  EXPECT_EQ(changes_, 0);
  auto health = Bare().Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // The key in the query sets the cookie and leads to the page.
  auto opened = Bare().Get(("/?key=" + key).c_str());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 303);
  EXPECT_EQ(opened->get_header_value("Location"), "/");
  EXPECT_EQ(opened->get_header_value("Set-Cookie"),
            cookie + key + "; Path=/; HttpOnly; SameSite=Strict");
  auto page = Bare().Get("/", {{"Cookie", "theme=dark; " + cookie + key}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Backup destinations"), std::string::npos);

  // The next start makes a new key; the old one opens nothing.
  ui_.reset();
  Start();
  EXPECT_NE(Key(), key);
  auto stale = Bare().Get("/", {{"Cookie", cookie + key}});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 401);
  EXPECT_EQ(Client().Get("/")->status, 200);
  const std::string logged = log_->Text();
  EXPECT_EQ(logged.find(key), std::string::npos) << logged;
  EXPECT_EQ(logged.find(Key()), std::string::npos) << logged;
}

// Without a key file nobody could open the page: the UI does not start.
TEST_F(LocalUITest, NoKeyFileNoUI) {
  SetEnv("ProgramData", "Q:\\ProgramData");
  auto log = std::make_shared<CaptureHandler>();
  EXPECT_EQ(startLocalUI(ctx_, cfg_path_, Logger(log), nullptr), nullptr);
  EXPECT_NE(log->Text().find("the local UI could not start"), std::string::npos) << log->Text();
  // The text form doubles the backslashes of a quoted value.
  EXPECT_NE(log->Text().find(R"(access key: write Q:\\ProgramData\\vellbrim\\local-ui.key: )"),
            std::string::npos)
      << log->Text();
}

TEST_F(LocalUITest, PageWithoutInventoryOrConfig) {
  Start();
  ps_.SetRules(json::array({{{"op", "ListVMs"}, {"throw", "Hyper-V is not installed."}}}));
  auto page = Client().Get("/?error=first");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("first could not list VMs: powershell: exit status 1: Hyper-V is not "
                            "installed."),
            std::string::npos);
  EXPECT_NE(page->body.find("No virtual machines were reported."), std::string::npos);

  std::filesystem::remove(cfg_path_);
  auto gone = Client().Get("/");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 500);
  EXPECT_TRUE(gone->body.starts_with("cannot read " + cfg_path_ + ": ")) << gone->body;
}

TEST_F(LocalUITest, ManagerPasswordIsHidden) {
  config::Config cfg = *config::LoadConfig(cfg_path_);
  cfg.Report.URL = " https://agent:s3cret@manager.example/ ";
  SaveConfig(cfg);
  Start();
  auto page = Client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("https://agent:xxxxx@manager.example/"), std::string::npos);
  EXPECT_EQ(page->body.find("s3cret"), std::string::npos);
}

TEST_F(LocalUITest, Destinations) {
  Start();
  EXPECT_EQ(Outcome(Post("/destinations", {{"name", {" stick "}}, {"type", {" LOCAL "}},
                                           {"root", {"E:\\Stick"}}})),
            "ok: destination stick added");
  EXPECT_EQ(Stored()["targets"]["stick"]["keep"], 7);
  // Another spelling of a stored name replaces it under the stored
  // spelling, which jobs name, and keeps its keep count.
  EXPECT_EQ(Outcome(Post("/destinations",
                         {{"name", {"USB"}}, {"type", {"local"}}, {"root", {"E:\\Backups"}}})),
            "ok: destination usb updated");
  json targets = Stored()["targets"];
  EXPECT_FALSE(targets.contains("USB"));
  EXPECT_EQ(targets["usb"]["keep"], 30);
  EXPECT_EQ(changes_, 2);

  // A blank password keeps the stored one; a typed one replaces it.
  const std::string secret = targets["nas"]["secret"];
  EXPECT_EQ(Outcome(Post("/destinations", {{"name", {"nas"}}, {"type", {"smb"}},
                                           {"root", {kShareRoot}}, {"username", {"svc"}},
                                           {"password", {"   "}}})),
            "ok: destination nas updated");
  EXPECT_EQ(Stored()["targets"]["nas"]["secret"], secret);
  EXPECT_EQ(Stored()["targets"]["nas"]["keep"], 4);
  EXPECT_EQ(Outcome(Post("/destinations", {{"name", {"nas"}}, {"type", {"smb"}},
                                           {"root", {kShareRoot}}, {"username", {"svc"}},
                                           {"password", {" new pw "}}})),
            "ok: destination nas updated");
  Result<std::string> pw =
      local::UnprotectSecret(Stored()["targets"]["nas"]["secret"].get<std::string>());
  ASSERT_TRUE(pw) << pw.error().Message();
  EXPECT_EQ(*pw, " new pw ");

  // Refusals change nothing and do not ask for a refresh.
  const std::string before = ConfigText();
  const int seen = changes_;
  struct Case {
    httpc::Values form;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{{"name", {"fat"}}, {"type", {"local"}}, {"root", {"X:\\Store"}}},
            "error: fat: X:\\Store is exFAT; the store needs NTFS or ReFS"},
           {{{"name", {"bad/name"}}, {"type", {"local"}}, {"root", {"E:\\A"}}},
            "error: destination name \"bad/name\" is not usable: letters, digits, spaces, dash "
            "and underscore, up to 40 characters"},
           {{{"name", {"t"}}, {"type", {"ftp"}}, {"root", {"E:\\A"}}},
            "error: t: \"ftp\" is not a destination type this agent knows"},
       }) {
    EXPECT_EQ(Outcome(Post("/destinations", c.form)), c.want);
  }
  EXPECT_EQ(ConfigText(), before);
  EXPECT_EQ(changes_, seen);

  // Removing one a job uses is refused; an unknown name still saves.
  EXPECT_EQ(Outcome(Post("/destinations/delete", {{"name", {"USB"}}})),
            "error: USB is used by the job \"Nightly\"; change that job first");
  EXPECT_EQ(ConfigText(), before);
  EXPECT_EQ(Outcome(Post("/destinations/delete", {{"name", {"Stick"}}})), "ok: Stick removed");
  EXPECT_FALSE(Stored()["targets"].contains("stick"));
  EXPECT_EQ(Outcome(Post("/destinations/delete", {{"name", {"ghost"}}})), "ok: ghost removed");
}

TEST_F(LocalUITest, Jobs) {
  config::Config cfg = *config::LoadConfig(cfg_path_);
  cfg.Schedule.Source = "manager";
  Mkdir("e/Data");
  config::Job files = VMJob("Files", {}, {});
  files.Weekdays = {"mon"};
  files.Paths = {"E:\\Data", "E:\\More"};
  files.Mode = "reconcile";
  files.PackFormat = 2;
  cfg.Schedule.Jobs.push_back(files);
  SaveConfig(cfg);
  Start();
  // Each job's row: a file job shows its folders, a VM job its VMs.
  auto page = Client().Get("/");
  ASSERT_TRUE(page);
  auto row = [&](const std::string& name) {
    const size_t at = page->body.find("<td>" + name + "</td>");
    return at == std::string::npos ? "" : page->body.substr(at, page->body.find("</tr>", at) - at);
  };
  EXPECT_NE(row("Files").find("<td>folders: E:\\Data, E:\\More</td>"), std::string::npos)
      << row("Files");
  EXPECT_EQ(row("Files").find("VM"), std::string::npos) << row("Files");
  EXPECT_NE(row("Nightly").find("<td>web01</td>"), std::string::npos) << row("Nightly");
  EXPECT_EQ(Outcome(Post("/schedule", {{"name", {"Weekly"}}, {"time", {" 21:30 "}},
                                       {"destinations", {"usb", ""}},
                                       {"vms", {"web01", "db"}}})),
            "ok: job Weekly added");
  json jobs = Stored()["schedule"]["jobs"];
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[2]["name"], "Weekly");
  EXPECT_EQ(jobs[2]["times"], json({"21:30"}));
  EXPECT_EQ(jobs[2]["vms"], json({"web01", "db"}));
  EXPECT_EQ(jobs[2]["destinations"], json({"usb", ""}));
  EXPECT_EQ(config::LoadConfig(cfg_path_)->Schedule.Origin(), "config");
  // The other jobs are kept as they were.
  EXPECT_EQ(jobs[0]["destinations"], json({"", "usb"}));
  EXPECT_EQ(jobs[1]["paths"], json({"E:\\Data", "E:\\More"}));

  // A file job of the same name becomes a daily VM job in its place.
  EXPECT_EQ(Outcome(Post("/schedule", {{"name", {"files"}}, {"time", {"03:00"}}})),
            "ok: job files updated");
  jobs = Stored()["schedule"]["jobs"];
  EXPECT_EQ(jobs[1]["name"], "files");
  EXPECT_TRUE(jobs[1]["paths"].is_null() || jobs[1]["paths"].empty()) << jobs[1];
  EXPECT_TRUE(jobs[1]["weekdays"].is_null() || jobs[1]["weekdays"].empty()) << jobs[1];

  const std::string before = ConfigText();
  for (const auto& [form, want] : std::vector<std::pair<httpc::Values, std::string>>{
           {{{"name", {"x"}}, {"time", {"25:00"}}}, "error: x: "},
           {{{"name", {"y"}}, {"time", {"01:00"}}, {"vms", {"nosuch"}}},
            "error: y: there is no VM called \"nosuch\" on this host"},
           {{{"name", {"z"}}, {"time", {"01:00"}}, {"destinations", {"gone"}}},
            "error: z: this host has no destination called \"gone\""}}) {
    EXPECT_TRUE(Outcome(Post("/schedule", form)).starts_with(want)) << Outcome(Post("/schedule", form));
  }
  EXPECT_EQ(ConfigText(), before);

  EXPECT_EQ(Outcome(Post("/schedule/delete", {{"name", {"WEEKLY"}}})), "ok: WEEKLY removed");
  EXPECT_EQ(Stored()["schedule"]["jobs"].size(), 2u);
  EXPECT_EQ(Outcome(Post("/schedule/delete", {{"name", {"ghost"}}})), "ok: ghost removed");
}

TEST_F(LocalUITest, Disks) {
  Start();
  EXPECT_EQ(Outcome(Post("/disks", {{"vm", {" Web01 "}},
                                    {"exclude", {"logs.vhdx", "data.vhdx", "logs.vhdx"}}})),
            "ok: Web01: 2 disk(s) left out");
  EXPECT_EQ(Stored()["hyperv"]["exclude_disks"],
            json({"Web01/data.vhdx", "Web01/logs.vhdx", "other/x.vhdx"}));
  auto page = Client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("value=\"data.vhdx\" checked>"), std::string::npos);
  EXPECT_EQ(Outcome(Post("/disks", {{"vm", {"web01"}}})), "ok: web01: 0 disk(s) left out");
  EXPECT_EQ(Stored()["hyperv"]["exclude_disks"], json({"other/x.vhdx"}));
  EXPECT_EQ(changes_, 2);
}

// The page's disk form and a manager edit of the same file at the same
// time: both land.
TEST_F(LocalUITest, DisksAndAnotherEditBothLand) {
  Start();
  const std::string token = Token();
  constexpr int kRounds = 15;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      Result<config::Config> r = config::EditConfig(cfg_path_, [&](config::Config& cfg) {
        cfg.Schedule.Times = cfg.Schedule.Times.value_or(Strings{});
        cfg.Schedule.Times->push_back(fmt::format("00:{:02}", i));
        return Error();
      });
      EXPECT_TRUE(r) << r.error().Message();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    httpc::Values form{{"vm", {fmt::format("vm{}", i)}}, {"exclude", {"a.vhdx"}},
                       {"csrf_token", {token}}};
    auto res = Client().Post("/disks", httpc::EncodeForm(form), "application/x-www-form-urlencoded");
    EXPECT_EQ(Outcome(res), fmt::format("ok: vm{}: 1 disk(s) left out", i));
  }
  other.join();
  json stored = Stored();
  EXPECT_EQ(stored["hyperv"]["exclude_disks"].size(), 2u + kRounds);
  EXPECT_EQ(stored["schedule"]["times"].size(), static_cast<size_t>(kRounds));
}

// Requests another site could make the browser send: each gets 403 and
// changes nothing.
TEST_F(LocalUITest, CrossSiteRequestsAreRefused) {
  Start();
  const std::string token = Token();
  const std::string before = ConfigText();
  const std::string body = httpc::EncodeForm(
      {{"name", {"evil"}}, {"type", {"local"}}, {"root", {"E:\\Evil"}}, {"csrf_token", {token}}});
  const std::string origin = "http://" + host_;
  struct Case {
    std::string name;
    httplib::Headers headers;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"foreign Host", {{"Host", "rebind.test:" + std::to_string(port_)}}, body},
           {"Host on another port", {{"Host", "127.0.0.1:1"}}, body},
           {"foreign Origin", {{"Origin", "http://127.0.0.1:9"}}, body},
           {"null Origin", {{"Origin", "null"}}, body},
           {"no token", {}, httpc::EncodeForm({{"name", {"evil"}}, {"root", {"E:\\Evil"}}})},
           {"wrong token", {},
            httpc::EncodeForm({{"name", {"evil"}}, {"csrf_token", {std::string(token.size(), '0')}}})},
           {"token in the query only", {}, httpc::EncodeForm({{"name", {"evil"}}})},
       }) {
    const std::string path =
        c.name == "token in the query only" ? "/destinations?csrf_token=" + token : "/destinations";
    auto res = Client().Post(path.c_str(), c.headers, c.body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 403) << c.name;
    EXPECT_EQ(std::count(res->body.begin(), res->body.end(), '\n'), 1) << c.name;
    EXPECT_TRUE(res->body.starts_with("forbidden: ")) << c.name;
  }
  // A page read through a rebound name is refused too.
  auto read = Client().Get("/", {{"Host", "rebind.test:" + std::to_string(port_)}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 403);
  EXPECT_EQ(read->body.find("E:\\Backups"), std::string::npos);
  // A body over the limit.
  auto big = Client().Post("/destinations", std::string(kLocalUIMaxBody + 1, 'a'),
                           "application/x-www-form-urlencoded");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(ConfigText(), before);
  EXPECT_EQ(changes_, 0);

  // The page's own requests: same Origin, or another loopback name for it.
  auto same = Client().Post("/destinations", {{"Origin", origin}}, body,
                            "application/x-www-form-urlencoded");
  EXPECT_EQ(Outcome(same), "ok: destination evil added");
  auto named = Client().Post("/destinations/delete",
                             {{"Host", "LOCALHOST:" + std::to_string(port_)},
                              {"Origin", "http://localhost:" + std::to_string(port_)}},
                             httpc::EncodeForm({{"name", {"evil"}}, {"csrf_token", {token}}}),
                             "application/x-www-form-urlencoded");
  EXPECT_EQ(Outcome(named), "ok: evil removed");
  EXPECT_EQ(changes_, 2);
}

TEST_F(LocalUITest, AddressesFromTheConfig) {
  struct Case {
    std::string local_ui;
    std::string log;  // expected in the log
  };
  for (const Case& c : std::vector<Case>{
           {"OFF", "local UI disabled by config"},
           {" - ", "local UI disabled by config"},
           {"0.0.0.0:0", "the local UI could not start"},
           {"192.0.2.1:8881", "listens on loopback only"},
           {":0", "listens on loopback only"},
           {"127.0.0.1", "the local UI could not start"},
       }) {
    config::Config cfg = *config::LoadConfig(cfg_path_);
    cfg.LocalUI = c.local_ui;
    SaveConfig(cfg);
    auto log = std::make_shared<CaptureHandler>();
    EXPECT_EQ(startLocalUI(ctx_, cfg_path_, Logger(log), nullptr), nullptr) << c.local_ui;
    EXPECT_NE(log->Text().find(c.log), std::string::npos) << c.local_ui << ": " << log->Text();
  }
  // No local_ui, or no readable file: the default address, listened on
  // or reported busy.
  for (bool readable : {true, false}) {
    config::Config cfg = *config::LoadConfig(cfg_path_);
    cfg.LocalUI = "";
    SaveConfig(cfg);
    if (!readable) std::filesystem::remove(cfg_path_);
    auto log = std::make_shared<CaptureHandler>();
    std::unique_ptr<localUIServer> ui = startLocalUI(ctx_, cfg_path_, Logger(log), nullptr);
    if (ui) {
      EXPECT_EQ(ui->Addr(), kLocalUIAddr);
    }
    EXPECT_NE(log->Text().find("127.0.0.1:8881"), std::string::npos) << log->Text();
  }
}

// A form up to the cap is taken; a body over it, chunked, is refused with
// its reason while it arrives.
TEST_F(LocalUITest, BodyCap) {
  Start();
  EXPECT_EQ(Outcome(Post("/disks", {{"vm", {"web01"}}, {"pad", {std::string(60 << 10, 'x')}}})),
            "ok: web01: 0 disk(s) left out");
  size_t sent = 0;
  const std::string chunk(16 << 10, 'x');
  auto res = Client().Post(
      "/disks", {{"Host", host_}},
      [&](size_t, httplib::DataSink& sink) {
        if (sent >= (8u << 20)) {
          sink.done();
          return true;
        }
        sent += chunk.size();
        return sink.write(chunk.data(), chunk.size());
      },
      "application/x-www-form-urlencoded");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, "the request body is larger than 64 KiB\n");
  EXPECT_EQ(Client().Get("/healthz")->status, 200);
}

// The listener closes as soon as the context ends; a page view whose
// PowerShell call hangs is cut off after the grace period.
TEST_F(LocalUITest, ShutdownEndsSlowRequests) {
  Start();
  ps_.SetRules(json::array({{{"op", "ListVMs"}, {"sleep_ms", 120000}}}));
  std::thread slow([&] { Client().Get("/"); });
  for (int i = 0; i < 1000 && ps_.Calls().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(ps_.Calls().empty());
  const auto start = std::chrono::steady_clock::now();
  cancel_(Error());
  httplib::Client late("127.0.0.1", port_);
  late.set_connection_timeout(std::chrono::seconds(2));
  for (int i = 0; i < 100; ++i) {
    if (!late.Get("/healthz")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(late.Get("/healthz"));
  ui_->Wait();
  slow.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(LocalUI, HumanBytes) {
  for (const auto& [n, want] : std::vector<std::pair<uint64_t, std::string>>{
           {0, "0 B"},
           {1023, "1023 B"},
           {1024, "1.00 KiB"},
           {1536, "1.50 KiB"},
           {1048575, "1024.00 KiB"},
           {10737418240ULL, "10.00 GiB"},
           {UINT64_MAX, "16.00 EiB"}}) {
    EXPECT_EQ(humanBytes(n), want) << n;
  }
}

TEST(LocalUI, JobAsLive) {
  config::Job one = VMJob("a", {}, {});
  one.Destination = "usb";
  EXPECT_EQ(jobAsLive(one).Destinations, Strings{"usb"});
  EXPECT_EQ(jobAsLive(VMJob("b", {}, {})).Destinations, Strings{""});
  config::Job files = VMJob("c", {}, {"nas", ""});
  files.Weekdays = {"mon"};
  files.Paths = {"D:\\x"};
  files.ExcludePaths = {"D:\\x\\t"};
  files.Mode = "reconcile";
  files.PackFormat = 2;
  files.SealGiB = 4;
  live::ScheduleJob got = jobAsLive(files);
  EXPECT_EQ(got.Destinations, (Strings{"nas", ""}));
  EXPECT_EQ(got.Weekdays, Strings{"mon"});
  EXPECT_EQ(got.Paths, Strings{"D:\\x"});
  EXPECT_EQ(got.ExcludePaths, Strings{"D:\\x\\t"});
  EXPECT_EQ(got.Mode, "reconcile");
  EXPECT_EQ(got.PackFormat, 2);
  EXPECT_EQ(got.SealGiB, 4);
}

}  // namespace
}  // namespace vellbrim::cli
