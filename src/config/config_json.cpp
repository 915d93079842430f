#include "config/config_json.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "core/json_read.h"
#include "core/json_writer.h"

namespace vellbrim::config {
namespace {

using nlohmann::json;

// Reads the members of one object, keeping the first failure, named by the
// member's dotted path.
class Reader {
 public:
  Reader(const json& obj, std::string path, Error* err)
      : obj_(obj), path_(std::move(path)), err_(err) {}

  void Get(std::string_view key, std::string& out) { Read(key, out, JsonString); }
  void Get(std::string_view key, bool& out) { Read(key, out, JsonBool); }
  void Get(std::string_view key, double& out) { Read(key, out, JsonNumber); }
  void Get(std::string_view key, std::optional<bool>& out) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.reset();
      return;
    }
    bool b = false;
    Read(key, b, JsonBool);
    out = b;
  }
  void Get(std::string_view key, int& out) {
    const json* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    auto r = JsonInt(*v);
    if (r && (*r < std::numeric_limits<int>::min() || *r > std::numeric_limits<int>::max())) {
      r = Fail(Errorf("json: number {} out of range for int", *r));
    }
    if (!r) return Note(key, r.error());
    out = static_cast<int>(*r);
  }
  void Get(std::string_view key, std::vector<std::string>& out) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.clear();
      return;
    }
    if (!v->is_array()) return Note(key, Errorf("json: cannot read {} as array", v->type_name()));
    std::vector<std::string> list;
    for (const json& e : *v) {
      std::string s;
      if (!e.is_null()) {
        auto r = JsonString(e);
        if (!r) return Note(key, r.error());
        s = std::move(*r);
      }
      list.push_back(std::move(s));
    }
    out = std::move(list);
  }
  void Get(std::string_view key, OptionalList& out) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.reset();
      return;
    }
    std::vector<std::string> list;
    Get(key, list);
    out = std::move(list);
  }

  // A nested object, or null when absent or null (the zero value stays).
  const json* Object(std::string_view key) {
    const json* v = Find(key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_object()) {
      Note(key, Errorf("json: cannot read {} as object", v->type_name()));
      return nullptr;
    }
    return v;
  }
  // A nested array, or null when absent or null.
  const json* Array(std::string_view key) {
    const json* v = Find(key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_array()) {
      Note(key, Errorf("json: cannot read {} as array", v->type_name()));
      return nullptr;
    }
    return v;
  }
  std::string PathOf(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  Error* err() const { return err_; }

 private:
  const json* Find(std::string_view key) const {
    if (*err_) return nullptr;
    return FindMember(obj_, key);
  }
  template <class T, class F>
  void Read(std::string_view key, T& out, F reader) {
    const json* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    auto r = reader(*v);
    if (!r) return Note(key, r.error());
    out = std::move(*r);
  }
  void Note(std::string_view key, const Error& e) {
    if (!*err_) *err_ = e.Wrap(PathOf(key));
  }

  const json& obj_;
  std::string path_;
  Error* err_;
};

void ReadPBS(Reader r, pbs::Config& c) {
  r.Get("server", c.Server);
  r.Get("datastore", c.Datastore);
  r.Get("namespace", c.Namespace);
  r.Get("auth_id", c.AuthID);
  r.Get("secret", c.Secret);
  r.Get("fingerprint", c.Fingerprint);
}

void ReadHyperV(Reader r, HyperVConfig& c) {
  r.Get("include", c.Include);
  r.Get("exclude", c.Exclude);
  r.Get("exclude_disks", c.ExcludeDisks);
  r.Get("guest_backup_type", c.GuestBackupType);
  r.Get("allow_crash_consistent", c.AllowCrashConsistent);
  r.Get("backup_id_prefix", c.BackupIDPrefix);
  r.Get("remove_stale_checkpoints_hours", c.RemoveStaleCheckpointsHours);
  r.Get("checkpoint_removal", c.CheckpointRemoval);
  r.Get("rct", c.RCT);
  r.Get("rct_compare", c.RCTCompare);
  r.Get("rct_compare_every", c.RCTCompareEvery);
  r.Get("prune_reference_points", c.PruneReferencePoints);
  r.Get("merge_wait_minutes", c.MergeWaitMinutes);
  r.Get("write_pve_config", c.WritePVEConfig);
}

void ReadReport(Reader r, report::Config& c) {
  r.Get("url", c.URL);
  r.Get("path", c.Path);
  r.Get("token", c.Token);
  r.Get("site", c.Site);
  r.Get("enabled", c.Enabled);
  r.Get("timeout_seconds", c.TimeoutSeconds);
  r.Get("attempts", c.Attempts);
  r.Get("insecure_skip_verify", c.InsecureSkipVerify);
}

void ReadJob(Reader r, Job& j) {
  r.Get("name", j.Name);
  r.Get("times", j.Times);
  r.Get("weekdays", j.Weekdays);
  r.Get("vms", j.VMs);
  r.Get("destination", j.Destination);
  r.Get("destinations", j.Destinations);
  r.Get("paths", j.Paths);
  r.Get("exclude_paths", j.ExcludePaths);
  r.Get("mode", j.Mode);
  r.Get("pack_format", j.PackFormat);
  r.Get("seal_gib", j.SealGiB);
}

void ReadSchedule(Reader r, ScheduleConfig& c) {
  r.Get("times", c.Times);
  r.Get("source", c.Source);
  r.Get("weekdays", c.Weekdays);
  r.Get("catch_up_hours", c.CatchUpHours);
  r.Get("poll_minutes", c.PollMinutes);
  if (const json* jobs = r.Array("jobs")) {
    c.Jobs.clear();
    for (size_t i = 0; i < jobs->size() && !*r.err(); ++i) {
      const json& e = (*jobs)[i];
      Job j;
      if (!e.is_null() && !e.is_object()) {
        *r.err() = Errorf("json: cannot read {} as object", e.type_name()).Wrap(r.PathOf("jobs"));
        return;
      }
      ReadJob(Reader(e, fmt::format("{}[{}]", r.PathOf("jobs"), i), r.err()), j);
      c.Jobs.push_back(std::move(j));
    }
  }
}

void ReadTargets(Reader r, std::map<std::string, Target>& targets) {
  const json* obj = r.Object("targets");
  if (obj == nullptr) return;
  for (auto it = obj->begin(); it != obj->end() && !*r.err(); ++it) {
    Target t;
    if (!it->is_null() && !it->is_object()) {
      *r.err() = Errorf("json: cannot read {} as object", it->type_name())
                     .Wrap(r.PathOf("targets") + "." + it.key());
      return;
    }
    Reader tr(*it, r.PathOf("targets") + "." + it.key(), r.err());
    tr.Get("type", t.Type);
    tr.Get("root", t.Root);
    tr.Get("keep", t.Keep);
    tr.Get("username", t.Username);
    tr.Get("secret", t.Secret);
    targets[it.key()] = std::move(t);
  }
}

// Non-empty members only, as a writer that omits empty values does.
void List(JsonWriter& w, std::string_view key, const std::vector<std::string>& v, bool omit_empty) {
  if (omit_empty && v.empty()) return;
  w.Key(key).BeginArray();
  for (const std::string& s : v) w.String(s);
  w.EndArray();
}

void List(JsonWriter& w, std::string_view key, const OptionalList& v) {
  if (!v) {
    w.Key(key).Null();
    return;
  }
  List(w, key, *v, false);
}

void OptBool(JsonWriter& w, std::string_view key, const std::optional<bool>& v) {
  w.Key(key);
  if (v) {
    w.Bool(*v);
  } else {
    w.Null();
  }
}

void WriteJob(JsonWriter& w, const Job& j) {
  w.BeginObject();
  w.Key("name").String(j.Name);
  List(w, "times", j.Times);
  List(w, "weekdays", j.Weekdays, true);
  List(w, "vms", j.VMs, true);
  if (!j.Destination.empty()) w.Key("destination").String(j.Destination);
  List(w, "destinations", j.Destinations, true);
  List(w, "paths", j.Paths, true);
  List(w, "exclude_paths", j.ExcludePaths, true);
  if (!j.Mode.empty()) w.Key("mode").String(j.Mode);
  if (j.PackFormat != 0) w.Key("pack_format").Int(j.PackFormat);
  if (j.SealGiB != 0) w.Key("seal_gib").Int(j.SealGiB);
  w.EndObject();
}

Error CheckFinite(std::string_view key, double v) {
  if (std::isfinite(v)) return {};
  return Errorf("json: unsupported value {} for {}", v, key);
}

}  // namespace

Error DecodeConfig(const json& doc, Config& cfg) {
  if (!doc.is_object()) return Errorf("json: cannot read {} as object", doc.type_name());
  Error err;
  Reader r(doc, "", &err);
  if (const json* o = r.Object("pbs")) ReadPBS(Reader(*o, "pbs", &err), cfg.PBS);
  if (const json* o = r.Object("hyperv")) ReadHyperV(Reader(*o, "hyperv", &err), cfg.HyperV);
  if (const json* o = r.Object("report")) ReadReport(Reader(*o, "report", &err), cfg.Report);
  if (const json* o = r.Object("schedule"))
    ReadSchedule(Reader(*o, "schedule", &err), cfg.Schedule);
  if (const json* o = r.Object("enroll")) Reader(*o, "enroll", &err).Get("token", cfg.Enroll.Token);
  r.Get("agent_token", cfg.AgentToken);
  r.Get("customer", cfg.Customer);
  r.Get("workers", cfg.Workers);
  r.Get("log_dir", cfg.LogDir);
  r.Get("local_ui", cfg.LocalUI);
  ReadTargets(r, cfg.Targets);
  if (const json* o = r.Object("files")) {
    Reader(*o, "files", &err).Get("auto_enable_journal", cfg.Files.AutoEnableJournal);
  }
  r.Get("allow_root_namespace", cfg.AllowRootNamespace);
  return err;
}

Result<std::string> EncodeConfig(const Config& cfg) {
  const HyperVConfig& h = cfg.HyperV;
  const ScheduleConfig& s = cfg.Schedule;
  for (auto [key, v] : {std::pair<std::string_view, double>{"hyperv.remove_stale_checkpoints_hours",
                                                            h.RemoveStaleCheckpointsHours},
                        {"hyperv.merge_wait_minutes", h.MergeWaitMinutes},
                        {"schedule.catch_up_hours", s.CatchUpHours},
                        {"schedule.poll_minutes", s.PollMinutes}}) {
    if (Error err = CheckFinite(key, v)) return Fail(err.Wrap("encode config"));
  }

  JsonWriter w(true);
  w.BeginObject();

  w.Key("pbs").BeginObject();
  w.Key("server").String(cfg.PBS.Server);
  w.Key("datastore").String(cfg.PBS.Datastore);
  w.Key("namespace").String(cfg.PBS.Namespace);
  w.Key("auth_id").String(cfg.PBS.AuthID);
  w.Key("secret").String(cfg.PBS.Secret);
  w.Key("fingerprint").String(cfg.PBS.Fingerprint);
  w.EndObject();

  w.Key("hyperv").BeginObject();
  List(w, "include", h.Include);
  List(w, "exclude", h.Exclude);
  List(w, "exclude_disks", h.ExcludeDisks, true);
  w.Key("guest_backup_type").String(h.GuestBackupType);
  OptBool(w, "allow_crash_consistent", h.AllowCrashConsistent);
  w.Key("backup_id_prefix").String(h.BackupIDPrefix);
  w.Key("remove_stale_checkpoints_hours").Float(h.RemoveStaleCheckpointsHours);
  w.Key("checkpoint_removal").String(h.CheckpointRemoval);
  w.Key("rct").Bool(h.RCT);
  w.Key("rct_compare").Bool(h.RCTCompare);
  w.Key("rct_compare_every").Int(h.RCTCompareEvery);
  w.Key("prune_reference_points").Bool(h.PruneReferencePoints);
  w.Key("merge_wait_minutes").Float(h.MergeWaitMinutes);
  w.Key("write_pve_config").Bool(h.WritePVEConfig);
  w.EndObject();

  const report::Config& rep = cfg.Report;
  w.Key("report").BeginObject();
  w.Key("url").String(rep.URL);
  w.Key("path").String(rep.Path);
  w.Key("token").String(rep.Token);
  w.Key("site").String(rep.Site);
  OptBool(w, "enabled", rep.Enabled);
  w.Key("timeout_seconds").Int(rep.TimeoutSeconds);
  w.Key("attempts").Int(rep.Attempts);
  w.Key("insecure_skip_verify").Bool(rep.InsecureSkipVerify);
  w.EndObject();

  w.Key("schedule").BeginObject();
  List(w, "times", s.Times);
  if (!s.Source.empty()) w.Key("source").String(s.Source);
  List(w, "weekdays", s.Weekdays, true);
  if (s.CatchUpHours != 0) w.Key("catch_up_hours").Float(s.CatchUpHours);
  if (s.PollMinutes != 0) w.Key("poll_minutes").Float(s.PollMinutes);
  if (!s.Jobs.empty()) {
    w.Key("jobs").BeginArray();
    for (const Job& j : s.Jobs) WriteJob(w, j);
    w.EndArray();
  }
  w.EndObject();

  w.Key("enroll").BeginObject();
  w.Key("token").String(cfg.Enroll.Token);
  w.EndObject();

  if (!cfg.AgentToken.empty()) w.Key("agent_token").String(cfg.AgentToken);
  if (!cfg.Customer.empty()) w.Key("customer").String(cfg.Customer);
  w.Key("workers").Int(cfg.Workers);
  w.Key("log_dir").String(cfg.LogDir);
  if (!cfg.LocalUI.empty()) w.Key("local_ui").String(cfg.LocalUI);
  if (!cfg.Targets.empty()) {
    w.Key("targets").BeginObject();
    for (const auto& [name, t] : cfg.Targets) {
      w.Key(name).BeginObject();
      w.Key("type").String(t.Type);
      w.Key("root").String(t.Root);
      if (t.Keep != 0) w.Key("keep").Int(t.Keep);
      if (!t.Username.empty()) w.Key("username").String(t.Username);
      if (!t.Secret.empty()) w.Key("secret").String(t.Secret);
      w.EndObject();
    }
    w.EndObject();
  }

  w.Key("files").BeginObject();
  if (cfg.Files.AutoEnableJournal) w.Key("auto_enable_journal").Bool(*cfg.Files.AutoEnableJournal);
  w.EndObject();

  w.Key("allow_root_namespace").Bool(cfg.AllowRootNamespace);
  w.EndObject();
  return w.str() + "\n";
}

}  // namespace vellbrim::config
