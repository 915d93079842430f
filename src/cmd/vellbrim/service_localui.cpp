/*
 * Serves a small administration page on a loopback address, where destinations, jobs and excluded
 * disks can be changed. startLocalUI binds the address, writes a fresh access key and starts two
 * threads, one serving and one waiting for the stop. Requests go through localUI::Serve, which
 * checks the caller and then either builds the page or runs a change. A change loads the
 * configuration, edits it, saves it and redirects back to the page with a message, so the file on
 * disk is the only state that requests share.
 */
#include "cmd/vellbrim/service_localui.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agent/disks.h"
#include "agent/identity.h"
#include "agent/job_schedule.h"
#include "agent/names.h"
#include "agent/select.h"
#include "cmd/vellbrim/http_intake.h"
#include "cmd/vellbrim/service_apply.h"
#include "config/config_edit.h"
#include "config/schedule.h"
#include "core/encoding.h"
#include "core/gotext.h"
#include "core/text.h"
#include "diskselect/diskselect.h"
#include "httpc/url.h"
#include "hyperv/inventory.h"
#include "local/volume.h"
#include "localui/page.h"
#include "platform/admin_file.h"
#include "platform/machine.h"
#include "platform/ps_quote.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::cli {
namespace {

using Form = httpc::Values;

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The first value of a form field; "" when it is absent.
std::string First(const Form& form, const std::string& key) {
  auto it = form.find(key);
  return it == form.end() || it->second.empty() ? "" : it->second.front();
}

std::vector<std::string> All(const Form& form, const std::string& key) {
  auto it = form.find(key);
  return it == form.end() ? std::vector<std::string>{} : it->second;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Splits "host:port" and "[v6]:port" as the address forms local_ui takes.
struct HostPort {
  std::string host;
  int port = 0;
};

// Splits at the last colon, so "[::1]:8080" gives the host "::1" and the port 8080. An IPv6
// address without brackets is refused, since its last group could not be told from a port. An
// empty host passes here and is turned away by the loopback check in startLocalUI.
Result<HostPort> SplitHostPort(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(Errorf("address {}: missing port", addr));
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string_view::npos) {
    return Fail(Errorf("address {}: bad host", addr));
  }
  // The length and digit checks come before stoi, which would otherwise throw on text or on a
  // number too large for int. Port 0 is accepted.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(std::string(port)) > 65535) {
    return Fail(Errorf("address {}: bad port", addr));
  }
  return HostPort{std::string(host), std::stoi(std::string(port))};
}

// The reverse of SplitHostPort: a host with a colon in it gets its brackets back.
std::string JoinHostPort(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                             : fmt::format("{}:{}", host, port);
}

// 127.0.0.0/8, ::1 (also as a mapped IPv4 loopback) and "localhost".
bool Loopback(const std::string& host) {
  if (platform::EqualFold(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// 32 bytes from the system's random source as 64 hex digits; "" when the
// source fails.
std::string RandomHex() {
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) return "";
  std::string hex = HexEncode(std::span<const uint8_t>(b, sizeof b));
  // Wipes the raw bytes from the stack through a call that the compiler does not optimise away.
  OPENSSL_cleanse(b, sizeof b);
  return hex;
}

// The process's form token: random, made once.
const std::string& FormToken() {
  // The string is not freed, so the reference stays valid for threads that still run while the
  // process exits. If the random source failed, the token stays empty for the life of the process
  // and SameSecret refuses each form.
  static const std::string* const token = new std::string(RandomHex());
  return *token;
}

// Compares in constant time, so that the answer's timing tells nothing of
// the secret; an empty secret matches nothing.
bool SameSecret(const std::string& got, const std::string& want) {
  // The size is compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. That reveals only the length, which is no secret for hex text of fixed size.
  return !want.empty() && got.size() == want.size() &&
         CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// The values of the request's cookies called name.
std::vector<std::string> Cookies(const httplib::Request& req, std::string_view name) {
  std::vector<std::string> out;
  auto [from, to] = req.headers.equal_range("Cookie");
  for (auto it = from; it != to; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      const std::string_view pair = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        out.emplace_back(pair.substr(eq + 1));
      }
    }
  }
  return out;
}

// Parses the raw target with the same parser as the posted forms, so both follow one set of
// decoding rules.
Form Query(const httplib::Request& req) {
  const size_t q = req.target.find('?');
  return httpc::ParseQuery(q == std::string::npos ? std::string_view()
                                                  : std::string_view(req.target).substr(q + 1));
}

// "Fri 18 Dec 22:00" in local time.
std::string NextText(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own struct; localtime would share one buffer between request
  // threads.
  localtime_r(&secs, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{} {} {} {:02}:{:02}", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_hour, tm.tm_min);
}

bool IsSMB(std::string_view type) { return platform::ToLower(TrimSpace(type)) == "smb"; }

// The stored destinations in the record form applyDestinations takes.
std::vector<live::Destination> StoredDestinations(const config::Config& cfg) {
  std::vector<live::Destination> out;
  for (const auto& [name, t] : cfg.Targets) {
    live::Destination d;
    d.Name = name;
    d.Type = t.Type;
    d.Root = t.Root;
    d.Keep = t.Keep < 1 ? config::kDefaultTargetKeep : t.Keep;
    d.Username = t.Username;
    out.push_back(std::move(d));
  }
  return out;
}

void Forbid(httplib::Response& res, std::string_view why) {
  res.status = 403;
  res.set_content(fmt::format("forbidden: {}\n", why), "text/plain; charset=utf-8");
}

void SeeOther(httplib::Response& res, const std::string& to) {
  // A 303 makes the browser fetch the target with GET, so reloading the page after a change does
  // not post the form again.
  res.status = 303;
  res.set_header("Location", to);
}

// The answer to a request without the access key: where an administrator
// finds it and how to open the page with it.
void KeyNeeded(httplib::Response& res, const std::string& key_path, const std::string& addr) {
  res.status = 401;
  res.set_header("WWW-Authenticate", "Key realm=\"vellbrim local UI\"");
  const std::string url = "http://" + addr + "/?key=";
  res.set_content(
      fmt::format("This page is for the administrators of this computer and needs its access key.\n"
                  "The key is in {0}, which only administrators can read; the service writes a new "
                  "one at every start.\n"
                  "Open {1} followed by the key, for example from a PowerShell run as "
                  "administrator:\n"
                  "  Start-Process ({2} + (Get-Content -LiteralPath {3}))\n",
                  key_path, url, platform::psQuote(url), platform::psQuote(key_path)),
      "text/plain; charset=utf-8");
}

}  // namespace

// The handler set; it keeps nothing between requests.
struct localUI {
  std::string cfg_path;
  Logger log;
  // May be empty; called only after a change has been saved.
  std::function<void()> on_change;
  Context ctx = Context::Background();  // ends kLocalUIShutdownGrace after the UI's context
  std::set<std::string> hosts;         // the Host values this server answers to, lower case
  std::string addr;                    // as bound, for the key's instructions
  std::string key;                     // this start's access key
  std::string key_path;
  using Change = std::function<Result<std::string>(const Form&)>;

  void Serve(const httplib::Request& req, const std::string& body, httplib::Response& res);
  void page(httplib::Response& res, const httplib::Request& req);
  Result<localui::Data> build(const httplib::Request& req);
  void write(httplib::Response& res, const Form& form, const Change& change);

  Result<std::string> saveDestination(const Form& form);
  Result<std::string> deleteDestination(const Form& form);
  Result<std::string> saveJob(const Form& form);
  Result<std::string> deleteJob(const Form& form);
  Result<std::string> saveDisks(const Form& form);
};

// The checks run from the cheapest and widest to the narrowest: caller address, Host, access key,
// then for a change the method, the origin and the form token. Each step relies on the ones before
// it, so a new route belongs after the key check unless it is meant to answer without the key, as
// /healthz does.
void localUI::Serve(const httplib::Request& req, const std::string& body,
                    httplib::Response& res) {
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  if (!Loopback(req.remote_addr)) return Forbid(res, "the local UI answers this computer only");
  const std::string host = platform::ToLower(req.get_header_value("Host"));
  if (!hosts.contains(host)) return Forbid(res, "this server is not the host the request names");
  if (req.path == "/healthz") {
    res.set_content("ok\n", "text/plain; charset=utf-8");
    return;
  }
  if (req.path == "/") {
    const Form query = Query(req);
    // A right key moves into a cookie and the redirect drops it from the address shown. A wrong
    // key in the query is refused even when the request also carries a good cookie.
    if (query.contains("key")) {
      if (!SameSecret(First(query, "key"), key)) return KeyNeeded(res, key_path, addr);
      res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict",
                                               kLocalUIKeyCookie, key));
      return SeeOther(res, "/");
    }
  }
  // Cookies are not separated by port, so another server on this computer may have set one of the
  // same name. Looking at all the values keeps such a cookie from hiding the right one.
  const std::vector<std::string> sent = Cookies(req, kLocalUIKeyCookie);
  if (std::none_of(sent.begin(), sent.end(),
                   [&](const std::string& k) { return SameSecret(k, key); })) {
    return KeyNeeded(res, key_path, addr);
  }
  // Maps each path that changes something to its handler. It is built once and only read
  // afterwards, so request threads need no lock for it.
  static const std::map<std::string, Result<std::string> (localUI::*)(const Form&)> kChanges = {
      {"/destinations", &localUI::saveDestination}, {"/destinations/delete", &localUI::deleteDestination},
      {"/schedule", &localUI::saveJob},             {"/schedule/delete", &localUI::deleteJob},
      {"/disks", &localUI::saveDisks}};
  auto change = kChanges.find(req.path);
  // Any other path shows the page, whatever the method.
  if (change == kChanges.end()) return page(res, req);
  if (req.method != "POST") return SeeOther(res, "/");
  // Some clients send no Origin, and their request then depends on the form token below. When
  // there is one, it must be this server's own address, port included.
  if (req.has_header("Origin") &&
      platform::ToLower(req.get_header_value("Origin")) != "http://" + host) {
    return Forbid(res, "the request comes from another site");
  }
  Form form;
  const std::string type = req.get_header_value("Content-Type");
  // Parameters after ';' are cut off, so "application/x-www-form-urlencoded; charset=UTF-8" is
  // accepted. With another type the form stays empty and the token check refuses the request.
  if (platform::ToLower(type.substr(0, type.find(';'))) == "application/x-www-form-urlencoded") {
    form = httpc::ParseQuery(body);
  }
  if (!SameSecret(First(form, "csrf_token"), FormToken())) {
    return Forbid(res, "the form does not come from this page; reload the page and try again");
  }
  // fn is a copy of the member pointer, and write calls the function before it returns, so holding
  // this is enough.
  write(res, form, [this, fn = change->second](const Form& f) { return (this->*fn)(f); });
}

void localUI::page(httplib::Response& res, const httplib::Request& req) {
  Result<localui::Data> data = build(req);
  if (!data) {
    res.status = 500;
    res.set_content(data.error().Message(), "text/plain; charset=utf-8");
    return;
  }
  data->CSRFToken = FormToken();
  Result<std::string> html = localui::Render(*data);
  if (!html) {
    log.Warn("could not render the local UI", {{"err", html.error()}});
    res.status = 500;
    return;
  }
  res.set_content(*html, "text/html; charset=utf-8");
}

// Collects what the page shows. Only an unreadable configuration makes it fail; trouble with a
// volume, the schedule or the VM list is shown in the page or leaves a part of it empty, so that
// the rest can still be used.
Result<localui::Data> localUI::build(const httplib::Request& req) {
  Result<config::Config> loaded = config::LoadConfig(cfg_path);
  if (!loaded) {
    return Fail(Error::WithCause(
        fmt::format("cannot read {}: {}", cfg_path, loaded.error().Message()), loaded.error()));
  }
  const config::Config& cfg = *loaded;
  localui::Data d;
  d.Version = agent::Version;
  d.Host = platform::HostName().value_or("");
  d.ConfigPath = cfg_path;
  d.PBS = cfg.PBS.Server;
  d.Datastore = cfg.PBS.Datastore;
  d.Namespace = cfg.PBS.Namespace;
  d.Manager = httpc::Redacted(cfg.ManagerURL());
  const Form query = Query(req);
  // These come from the redirect that write sends after a change.
  d.Error = First(query, "error");
  d.Message = First(query, "ok");

  // Targets come sorted by name: the map's byte order.
  for (const auto& [name, t] : cfg.Targets) {
    localui::Target v{.Name = name, .Type = t.Type, .Root = t.Root, .Username = t.Username,
                      .HasPass = !t.Secret.empty()};
    // Only volumes are asked for their free space and file system; a share is listed with its
    // settings alone.
    if (!IsSMB(t.Type)) {
      Result<local::VolumeInfo> vol = local::DescribeVolume(t.Root);
      if (!vol) {
        v.Problem = vol.error().Message();
      } else {
        v.Free = humanBytes(vol->FreeBytes);
        v.FS = vol->FileSystem;
      }
    }
    d.Targets.push_back(std::move(v));
  }
  for (const local::VolumeInfo& vol : local::Volumes()) {
    d.Volumes.push_back({.MountPoint = vol.MountPoint, .Label = vol.Label,
                         .FileSystem = vol.FileSystem, .DriveType = vol.DriveType,
                         .FreeBytes = vol.FreeBytes, .Supported = vol.Supported});
  }

  std::map<std::string, Clock::time_point> next;
  // When the schedules cannot be built, the map stays empty and the jobs below are still listed,
  // just without a next run. Keys are lower case, as the lookup below is.
  if (Result<std::vector<agent::JobSchedule>> jobs = agent::JobSchedules(cfg.Schedule)) {
    const Clock::time_point now = Now();
    for (const agent::JobSchedule& j : *jobs) next[platform::ToLower(j.Name)] = j.Schedule->Next(now);
  }
  for (const config::Job& j : cfg.Schedule.Jobs) {
    localui::Job v{.Name = j.Name, .Times = Join(j.Times.value_or(std::vector<std::string>{}), ", "),
                   .Dests = agent::Targets(j)};
    // A job with folders is a file job, whatever VMs it also names.
    if (agent::IsFile(j)) {
      v.Folders = Join(j.Paths, ", ");
    } else {
      v.VMList = j.VMs.empty() ? "every selected VM" : Join(j.VMs, ", ");
    }
    auto it = next.find(platform::ToLower(j.Name));
    if (it != next.end() && it->second != config::kZeroTime) v.Next = NextText(it->second);
    d.Jobs.push_back(std::move(v));
  }

  // The VMs come last because a failure here ends the build early. The text is added to an error
  // that the redirect may have brought, and Trimmed drops the leading space when there was none.
  Result<std::vector<hyperv::VMSummary>> vms = hyperv::ListVMs(ctx);
  if (!vms) {
    d.Error = Trimmed(d.Error + " could not list VMs: " + vms.error().Message());
    return d;
  }
  // Kept by ID, since Hyper-V allows two VMs with the same name.
  std::set<std::string> selected;
  for (const hyperv::VMSummary& vm :
       agent::SelectVMs(*vms, cfg.HyperV.Include.value_or(std::vector<std::string>{}),
                        cfg.HyperV.Exclude.value_or(std::vector<std::string>{}))) {
    selected.insert(vm.ID);
  }
  for (const hyperv::VMSummary& vm : *vms) {
    localui::VM v{.Name = vm.Name, .State = vm.State, .Selected = selected.contains(vm.ID),
                  .BackupID = agent::BackupID(cfg.HyperV.BackupIDPrefix, vm.Name)};
    // If the disks cannot be read, the VM is still listed, without any.
    if (Result<std::vector<agent::DiskSummary>> disks = agent::VMDisks(ctx, &cfg, vm.ID, vm.Name)) {
      for (const agent::DiskSummary& k : *disks) {
        v.Disks.push_back({.File = k.File, .Boot = k.Boot, .Excluded = k.Excluded});
      }
    }
    d.VMs.push_back(std::move(v));
  }
  return d;
}

// Runs the change and turns its result into a redirect. On failure the error text goes into the
// query and on_change is not called; on success on_change runs before the answer is set. Both
// texts are escaped because they can contain names that the user typed.
void localUI::write(httplib::Response& res, const Form& form, const Change& change) {
  Result<std::string> msg = change(form);
  if (!msg) return SeeOther(res, "/?error=" + httpc::EscapeQueryComponent(msg.error().Message()));
  if (on_change) on_change();
  SeeOther(res, "/?ok=" + httpc::EscapeQueryComponent(*msg));
}

// Builds the full list of destinations with the posted one added or put in place of its namesake,
// and hands the list to applyDestinations to save.
Result<std::string> localUI::saveDestination(const Form& form) {
  const std::string name = Trimmed(First(form, "name"));
  Result<config::Config> cfg = config::LoadConfig(cfg_path);
  if (!cfg) return Fail(cfg.error());
  std::vector<live::Destination> list = StoredDestinations(*cfg);
  live::Destination posted;
  posted.Name = name;
  posted.Type = platform::ToLower(TrimSpace(First(form, "type")));
  posted.Root = Trimmed(First(form, "root"));
  posted.Username = Trimmed(First(form, "username"));
  // A replaced destination keeps its keep count: saving a new password must
  // not prune generations the administrator chose to keep.
  posted.Keep = config::kDefaultTargetKeep;
  auto same = std::find_if(list.begin(), list.end(), [&](const live::Destination& d) {
    return platform::EqualFold(d.Name, name);
  });
  const bool replaced = same != list.end();
  if (replaced) {
    // Jobs name destinations with case significant, and the stored
    // password is carried by name: a name typed in other letter case keeps
    // the stored spelling.
    posted.Name = same->Name;
    posted.Keep = same->Keep;
    *same = posted;
  } else {
    list.push_back(posted);
  }
  std::map<std::string, std::string> passwords;
  // The password is kept exactly as typed, since spaces may belong to it; trimming only serves to
  // spot a blank field. A blank field gives no entry, so an edit of the other settings does not
  // overwrite the stored password with nothing.
  const std::string password = First(form, "password");
  if (form.contains("password") && !TrimSpace(password).empty()) passwords[posted.Name] = password;
  Result<config::Config> saved =
      applyDestinations(cfg_path, list, passwords.empty() ? nullptr : &passwords);
  if (!saved) return Fail(saved.error());
  return "destination " + posted.Name + (replaced ? " updated" : " added");
}

Result<std::string> localUI::deleteDestination(const Form& form) {
  const std::string name = Trimmed(First(form, "name"));
  Result<config::Config> cfg = config::LoadConfig(cfg_path);
  if (!cfg) return Fail(cfg.error());
  // Refuses while a job still names the destination. Names are compared without regard to case, so
  // a job naming "NAS" also blocks the removal of "nas".
  for (const config::Job& j : cfg->Schedule.Jobs) {
    for (const std::string& t : agent::Targets(j)) {
      if (platform::EqualFold(t, name)) {
        return Fail(Errorf("{} is used by the job {}; change that job first", name, Quote(j.Name)));
      }
    }
  }
  // The removal works by leaving the name out of the list that replaces the stored one.
  std::vector<live::Destination> list = StoredDestinations(*cfg);
  std::erase_if(list, [&](const live::Destination& d) { return platform::EqualFold(d.Name, name); });
  Result<config::Config> saved = applyDestinations(cfg_path, list, nullptr);
  if (!saved) return Fail(saved.error());
  return name + " removed";
}

Result<std::string> localUI::saveJob(const Form& form) {
  const std::string name = Trimmed(First(form, "name"));
  Result<config::Config> cfg = config::LoadConfig(cfg_path);
  if (!cfg) return Fail(cfg.error());
  // The page's job is a daily VM job with one time: whatever else a job of
  // that name had (weekdays, folders, pack settings) is dropped.
  live::ScheduleJob posted;
  posted.Name = name;
  posted.Times = std::vector<std::string>{Trimmed(First(form, "time"))};
  posted.VMs = All(form, "vms");
  posted.Destinations = All(form, "destinations");
  std::vector<live::ScheduleJob> list;
  bool replaced = false;
  // A job that matches by name is replaced where it stands, so the order of the jobs does not
  // change; a new one goes to the end. The others are converted by jobAsLive and keep their
  // settings.
  for (const config::Job& j : cfg->Schedule.Jobs) {
    if (platform::EqualFold(j.Name, name)) {
      list.push_back(posted);
      replaced = true;
    } else {
      list.push_back(jobAsLive(j));
    }
  }
  if (!replaced) list.push_back(posted);
  Result<config::Config> saved = applySchedule(ctx, cfg_path, list, "", log);
  if (!saved) return Fail(saved.error());
  return "job " + name + (replaced ? " updated" : " added");
}

Result<std::string> localUI::deleteJob(const Form& form) {
  const std::string name = Trimmed(First(form, "name"));
  Result<config::Config> cfg = config::LoadConfig(cfg_path);
  if (!cfg) return Fail(cfg.error());
  std::vector<live::ScheduleJob> list;
  for (const config::Job& j : cfg->Schedule.Jobs) {
    if (!platform::EqualFold(j.Name, name)) list.push_back(jobAsLive(j));
  }
  Result<config::Config> saved = applySchedule(ctx, cfg_path, list, "", log);
  if (!saved) return Fail(saved.error());
  return name + " removed";
}

Result<std::string> localUI::saveDisks(const Form& form) {
  const std::string vm = Trimmed(First(form, "vm"));
  const std::vector<std::string> posted = All(form, "exclude");
  // The set drops disks that were posted twice, so the count in the answer is of distinct disks.
  const std::set<std::string> excluded(posted.begin(), posted.end());
  // One locked edit, so that a manager command changing the same file at
  // the same moment is not lost.
  Result<config::Config> saved = config::EditConfig(cfg_path, [&](config::Config& cfg) -> Error {
    std::vector<std::string>& list = cfg.HyperV.ExcludeDisks;
    // The VM's old entries go first, so a disk whose box was cleared is included again. Posting
    // "a.vhdx" for the VM "web" leaves "web/a.vhdx" as its only entry, and posting none leaves it
    // without entries. Those of other VMs stay.
    std::erase_if(list, [&](const std::string& e) { return diskselect::EntryNames(e, vm); });
    for (const std::string& disk : excluded) list.push_back(vm + "/" + disk);
    std::sort(list.begin(), list.end());
    return {};
  });
  if (!saved) return Fail(saved.error());
  return fmt::format("{}: {} disk(s) left out", vm, excluded.size());
}

// The threads are declared last, so they are destroyed, and thereby joined, before the server, the
// intake and the handler set that they use.
struct localUIServer::Impl {
  httpRoutes server;
  std::unique_ptr<httpIntake> intake;
  localUI ui;
  std::string addr;
  CancelFunc cancel;          // ends the UI as the context's end does
  CancelFunc cancel_requests;  // ends the requests' context
  std::jthread serve;
  std::jthread shutdown;
};

localUIServer::localUIServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

localUIServer::~localUIServer() {
  // Ends the UI's context, which wakes the shutdown thread; waiting for it then makes sure that
  // nothing uses the Impl when it is freed.
  impl_->cancel(Error());
  Wait();
}

const std::string& localUIServer::Addr() const { return impl_->addr; }

void localUIServer::Wait() {
  // The shutdown thread joins the serving one, so joining it covers both. The joinable check
  // allows a second call, such as the destructor's after an earlier Wait.
  if (impl_->shutdown.joinable()) impl_->shutdown.join();
}

// Gives null when the UI is switched off or cannot start, and logs which; the caller gets no
// error. Everything that can fail comes before the threads are started.
std::unique_ptr<localUIServer> startLocalUI(const Context& ctx, const std::string& cfg_path,
                                            const Logger& log, std::function<void()> onChange) {
  std::string addr = kLocalUIAddr;
  // An unreadable configuration does not stop the UI: it starts on the default address, and the
  // page then shows the read error.
  if (Result<config::Config> cfg = config::LoadConfig(cfg_path)) {
    const std::string configured = Trimmed(cfg->LocalUI);
    if (platform::EqualFold(configured, "off") || configured == "-") {
      log.Info("local UI disabled by config");
      return nullptr;
    }
    if (!configured.empty()) addr = configured;
  }
  Result<HostPort> hp = SplitHostPort(addr);
  if (hp && !Loopback(hp->host)) {
    hp = Fail(Errorf("the local UI listens on loopback only; {} is not a loopback address",
                     Quote(hp->host)));
  }
  if (!hp) {
    log.Warn("the local UI could not start", {{"addr", addr}, {"err", hp.error()}});
    return nullptr;
  }

  // Each request's head and body must be in within the deadline and the
  // body within kLocalUIMaxBody, before any handler or check runs; at the
  // stop, answers still being written end with the grace.
  Result<std::unique_ptr<httpIntake>> intake = httpIntake::Listen(
      hp->host, hp->port,
      {.deadline = kLocalUIRequestDeadline, .max_body = kLocalUIMaxBody,
       .stop_grace = kLocalUIShutdownGrace});
  if (!intake) {
    log.Warn("the local UI could not start", {{"addr", addr}, {"err", intake.error()}});
    return nullptr;
  }
  // The key is written once the address is ours, so that a second instance
  // that cannot listen leaves the running one's key in place.
  const std::string key_path = localUIKeyPath();
  std::string key = RandomHex();
  // An empty key is treated as a failure, because no request could ever match it. The line break
  // ends the line in the file and is not part of the key.
  Error key_err = key.empty() ? Error::New("no random bytes for the access key")
                              : platform::WriteAdminOnlyFile(key_path, key + "\n");
  if (key_err) {
    log.Warn("the local UI could not start",
             {{"addr", addr}, {"err", key_err.Wrap("access key")}});
    return nullptr;
  }
  auto impl = std::make_unique<localUIServer::Impl>();
  impl->intake = std::move(*intake);
  httpRoutes& srv = impl->server;
  srv.set_payload_max_length(kLocalUIMaxBody);
  // Asked of the intake because a configured port 0 lets the system choose one. The address shown
  // and the accepted Host values must carry the real port.
  const int port = impl->intake->Port();
  impl->addr = JoinHostPort(hp->host, port);
  auto [ui_ctx, cancel] = WithCancel(ctx);
  // The requests' context does not end with ctx, so a request that is running at the stop can
  // finish within the grace period. Only cancel_requests ends it.
  auto [req_ctx, cancel_requests] = WithCancel(WithoutCancel(ctx));
  impl->cancel = cancel;
  impl->cancel_requests = cancel_requests;
  // All fields are set before the threads start and are not changed afterwards, so requests read
  // them without a lock.
  localUI& ui = impl->ui;
  ui.cfg_path = cfg_path;
  ui.log = log;
  ui.on_change = std::move(onChange);
  ui.ctx = req_ctx;
  ui.addr = impl->addr;
  ui.key = std::move(key);
  ui.key_path = key_path;
  for (const std::string& h : {hp->host, std::string("localhost"), std::string("127.0.0.1"),
                               std::string("::1")}) {
    ui.hosts.insert(platform::ToLower(JoinHostPort(h, port)));
  }
  // Bodies come through a reader: the intake has already capped them, and
  // the library's own smaller cap on forms is not the page's.
  auto serve = [&ui](const httplib::Request& req, httplib::Response& res) { ui.Serve(req, "", res); };
  auto serveBody = [&ui](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& read) {
    std::string body;
    read([&body](const char* data, size_t size) {
      body.append(data, size);
      return true;
    });
    ui.Serve(req, body, res);
  };
  // Each of these methods leads to Serve for every path, so its checks come first and it decides
  // on the answer.
  srv.Get(".*", serve).Options(".*", serve);
  srv.Post(".*", serveBody).Put(".*", serveBody).Patch(".*", serveBody).Delete(".*", serveBody);

  // A thread cannot be joined with a time limit, so the serving thread fulfils a promise at its
  // end and the shutdown thread waits on the future instead.
  auto served = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = served->get_future().share();
  // The threads use the plain pointer because impl is moved into the returned server below; the
  // object itself stays at the same place on the heap.
  localUIServer::Impl* self = impl.get();
  impl->serve = std::jthread([self, served, addr = impl->addr, log] {
    if (Error err = self->intake->Serve(self->server)) {
      log.Warn("the local UI could not start", {{"addr", addr}, {"err", err}});
    }
    served->set_value();
  });
  // Stops the intake once the UI's context ends and gives running requests the grace period. If
  // serving has not ended by then, their context is cancelled, so that a slow call such as the VM
  // listing can give up and the join can finish. The second cancel ends the context when the first
  // was not needed.
  impl->shutdown = std::jthread([self, ui_ctx, done] {
    ui_ctx.Wait();
    self->intake->Stop();
    if (done.wait_for(kLocalUIShutdownGrace) != std::future_status::ready) {
      self->cancel_requests(Error());
    }
    self->serve.join();
    self->cancel_requests(Error());
  });
  log.Info("local UI listening", {{"url", "http://" + impl->addr}, {"key_file", key_path}});
  return std::make_unique<localUIServer>(std::move(impl));
}

std::string localUIKeyPath() {
  // The key lies in the folder of the default configuration, even when the service was started
  // with another path.
  return platform::JoinPath(platform::AbsoluteFolder(config::DefaultConfigPath()), kLocalUIKeyFile);
}

live::ScheduleJob jobAsLive(const config::Job& job) {
  live::ScheduleJob out = liveJob(job);
  // Writes all the job's destinations into the list and clears the single field, so that they are
  // not given in two forms.
  out.Destinations = agent::Targets(job);
  out.Destination.clear();
  return out;
}

std::string humanBytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  uint64_t unit = 1024;
  int exp = 0;
  for (uint64_t rest = n >> 10; rest >= 1024; rest >>= 10) {
    unit <<= 10;
    ++exp;
  }
  return fmt::format("{:.2f} {}iB", static_cast<double>(n) / static_cast<double>(unit),
                     "KMGTPE"[exp]);
}

}  // namespace vellbrim::cli
