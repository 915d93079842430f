/*
 * Fills the page's mustache template from a Data record and returns the finished text. Render asks
 * Page whether the template parsed, copies the record into a mustache tree through the view
 * helpers, then renders that tree with the one template the process shares. The tree belongs to
 * the call, so the template's mutex is held just while rendering.
 */
#include "localui/page.h"

#include <kainjow/mustache.hpp>

#include <mutex>

#include <fmt/format.h>

#include "localui/page_text.h"

namespace vellbrim::localui {
namespace {

using kainjow::mustache::data;
using kainjow::mustache::mustache;

struct Parsed {
  std::mutex mu;  // rendering walks the template's own state
  mustache tmpl{std::string(kPageText)};
};

// Concurrent first calls still build one object, as the language initialises a local static once.
// It is never deleted, so a page rendered during process exit still finds it.
Parsed& Template() {
  static Parsed* const parsed = new Parsed();
  return *parsed;
}

// A text the page tests with a section: the empty text is false, so that
// "{{#X}}" and "{{^X}}" mean "set" and "not set".
data Text(const std::string& s) { return s.empty() ? data(false) : data(s); }

data Bool(bool b) { return data(b); }

data List() { return data(data::type::list); }

// Every key is set even when its value is empty: mustache looks a missing key up in the enclosing
// context, so a row that left one out could show a value of the page itself.
data TargetView(const Target& t) {
  data d;
  d.set("Name", Text(t.Name));
  d.set("Type", Text(t.Type));
  d.set("SMB", Bool(t.Type == "smb"));
  d.set("Root", Text(t.Root));
  d.set("Username", Text(t.Username));
  d.set("HasPass", Bool(t.HasPass));
  d.set("Free", Text(t.Free));
  d.set("FS", Text(t.FS));
  d.set("Problem", Text(t.Problem));
  return d;
}

data VolumeView(const Volume& v) {
  data d;
  d.set("MountPoint", Text(v.MountPoint));
  d.set("Label", Text(v.Label));
  d.set("FileSystem", Text(v.FileSystem));
  d.set("DriveType", Text(v.DriveType));
  d.set("FreeGIB", fmt::format("{:.1f} GiB", FreeGIB(v.FreeBytes)));
  d.set("Supported", Bool(v.Supported));
  return d;
}

data JobView(const Job& j) {
  data d;
  d.set("Name", Text(j.Name));
  d.set("Times", Text(j.Times));
  data dests = List();
  for (size_t i = 0; i < j.Dests.size(); ++i) {
    data one;
    one.set("Dest", Text(j.Dests[i]));
    // True from the second destination on, so the page can write "PBS then usb" with nothing
    // before the first. The "" entry turns into false through Text.
    one.set("Then", Bool(i > 0));
    dests.push_back(one);
  }
  d.set("Dests", dests);
  d.set("Next", Text(j.Next));
  d.set("VMList", Text(j.VMList));
  d.set("Folders", Text(j.Folders));
  return d;
}

data VMView(const VM& vm) {
  data d;
  d.set("Name", Text(vm.Name));
  d.set("State", Text(vm.State));
  d.set("Selected", Bool(vm.Selected));
  data disks = List();
  for (const Disk& k : vm.Disks) {
    data one;
    one.set("File", Text(k.File));
    one.set("Boot", Bool(k.Boot));
    one.set("Excluded", Bool(k.Excluded));
    disks.push_back(one);
  }
  d.set("Disks", disks);
  // A list section repeats for each disk, so markup wanted once around the list needs a flag of
  // its own.
  d.set("HasDisks", Bool(!vm.Disks.empty()));
  d.set("BackupID", Text(vm.BackupID));
  return d;
}

template <class T, class F>
data ListOf(const std::vector<T>& items, F view) {
  data out = List();
  for (const T& item : items) out.push_back(view(item));
  return out;
}

}  // namespace

double FreeGIB(uint64_t bytes) { return static_cast<double>(bytes) / (1ULL << 30); }

Error Page() {
  Parsed& p = Template();
  if (!p.tmpl.is_valid()) return Errorf("local UI page: {}", p.tmpl.error_message());
  return {};
}

Result<std::string> Render(const Data& in) {
  if (Error err = Page()) return Fail(err);
  data d;
  d.set("Version", Text(in.Version));
  d.set("Host", Text(in.Host));
  d.set("ConfigPath", Text(in.ConfigPath));
  d.set("PBS", Text(in.PBS));
  d.set("Datastore", Text(in.Datastore));
  d.set("Namespace", Text(in.Namespace));
  d.set("Manager", Text(in.Manager));
  d.set("Targets", ListOf(in.Targets, TargetView));
  d.set("HasTargets", Bool(!in.Targets.empty()));
  d.set("Volumes", ListOf(in.Volumes, VolumeView));
  d.set("HasVolumes", Bool(!in.Volumes.empty()));
  d.set("Jobs", ListOf(in.Jobs, JobView));
  d.set("HasJobs", Bool(!in.Jobs.empty()));
  d.set("VMs", ListOf(in.VMs, VMView));
  d.set("HasVMs", Bool(!in.VMs.empty()));
  d.set("Error", Text(in.Error));
  d.set("Message", Text(in.Message));
  d.set("CSRFToken", Text(in.CSRFToken));
  Parsed& p = Template();
  std::lock_guard lock(p.mu);
  std::string out = p.tmpl.render(d);
  // render returns just a string, so a failure shows only in the template's error state, read here
  // while the lock is still held.
  if (!p.tmpl.is_valid()) return Fail(Errorf("render the local UI: {}", p.tmpl.error_message()));
  return out;
}

}  // namespace vellbrim::localui
