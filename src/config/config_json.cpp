/*
 * Maps the configuration record to JSON and back through one table of fields per section. A field
 * ties a key to a member pointer and may carry a rule for leaving it out and a default. Decoder,
 * Encoder and Defaults all walk the same tables and pick the handling by the member's type,
 * recursing where that type has a table of its own. A new key therefore needs only a table entry,
 * as long as its type is already handled. Decoder and Encoder keep the first error with the dotted
 * path of the member.
 */
#include "config/config_json.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json_read.h"
#include "core/json_writer.h"

namespace vellbrim::config {
namespace {

using nlohmann::json;

// Whether a member is always written or left out when it is empty, zero or
// unset.
enum Omit { kAlways, kOmitEmpty };

// Stands for "no fallback" as a type of its own, so that Defaults can tell at compile time which
// fields have one.
struct NoDefault {};

// One key of a section: its name, the member it fills, when the writer leaves
// it out, and (D = T) the value the member takes at load when it is unset:
// zero or less, empty or absent.
template <class S, class T, class D = NoDefault>
struct Field {
  std::string_view key;
  T S::*member;
  Omit omit;
  // Takes effect only through Defaults; decoding and encoding do not look at it.
  D fallback;
};

template <class S, class T>
Field<S, T> F(std::string_view key, T S::*member, Omit omit = kAlways) {
  return {key, member, omit, {}};
}

// type_identity_t keeps the fallback out of type deduction, so T comes from the member alone. That
// lets a const char* serve as the default of a string member and true as that of an optional flag.
template <class S, class T>
Field<S, T, T> F(std::string_view key, T S::*member, Omit omit, std::type_identity_t<T> fallback) {
  return {key, member, omit, std::move(fallback)};
}

// The field tables, one per section, in the order the document lists the keys.
template <class S>
struct Tag {};

// A tuple, since each field may have its own type. It is built on the first call and shared
// afterwards; its order is the order in which keys are written.
const auto& Fields(Tag<pbs::Config>) {
  using C = pbs::Config;
  static const auto fields =
      std::tuple(F("server", &C::Server), F("datastore", &C::Datastore),
                 F("namespace", &C::Namespace), F("auth_id", &C::AuthID),
                 F("secret", &C::Secret), F("fingerprint", &C::Fingerprint));
  return fields;
}

const auto& Fields(Tag<HyperVConfig>) {
  using C = HyperVConfig;
  // checkpoint_removal has no fallback here because its default depends on rct, which LoadConfig
  // settles after the tables have run. allow_crash_consistent is optional so that a written false
  // survives: only an absent or null value becomes true.
  static const auto fields = std::tuple(
      F("include", &C::Include), F("exclude", &C::Exclude),
      F("exclude_disks", &C::ExcludeDisks, kOmitEmpty),
      F("guest_backup_type", &C::GuestBackupType, kAlways, kGuestBackupCopy),
      F("allow_crash_consistent", &C::AllowCrashConsistent, kAlways, true),
      F("backup_id_prefix", &C::BackupIDPrefix),
      F("remove_stale_checkpoints_hours", &C::RemoveStaleCheckpointsHours),
      F("checkpoint_removal", &C::CheckpointRemoval), F("rct", &C::RCT),
      F("rct_compare", &C::RCTCompare), F("rct_compare_every", &C::RCTCompareEvery),
      F("prune_reference_points", &C::PruneReferencePoints),
      F("merge_wait_minutes", &C::MergeWaitMinutes, kAlways, kDefaultMergeWaitMinutes),
      F("write_pve_config", &C::WritePVEConfig));
  return fields;
}

const auto& Fields(Tag<report::Config>) {
  using C = report::Config;
  // A timeout or number of attempts of zero or less is replaced by its default, so neither can be
  // used to switch something off.
  static const auto fields = std::tuple(
      F("url", &C::URL), F("path", &C::Path, kAlways, report::kDefaultPath),
      F("token", &C::Token), F("site", &C::Site), F("enabled", &C::Enabled),
      F("timeout_seconds", &C::TimeoutSeconds, kAlways, report::kDefaultTimeoutSeconds),
      F("attempts", &C::Attempts, kAlways, report::kDefaultAttempts),
      F("insecure_skip_verify", &C::InsecureSkipVerify));
  return fields;
}

const auto& Fields(Tag<Job>) {
  using C = Job;
  // A fallback in this table would have no effect, since Defaults does not go into lists or maps.
  // The same holds for the table of Target.
  static const auto fields = std::tuple(
      F("name", &C::Name), F("times", &C::Times), F("weekdays", &C::Weekdays, kOmitEmpty),
      F("vms", &C::VMs, kOmitEmpty), F("destination", &C::Destination, kOmitEmpty),
      F("destinations", &C::Destinations, kOmitEmpty), F("paths", &C::Paths, kOmitEmpty),
      F("exclude_paths", &C::ExcludePaths, kOmitEmpty), F("mode", &C::Mode, kOmitEmpty),
      F("pack_format", &C::PackFormat, kOmitEmpty), F("seal_gib", &C::SealGiB, kOmitEmpty));
  return fields;
}

const auto& Fields(Tag<ScheduleConfig>) {
  using C = ScheduleConfig;
  static const auto fields = std::tuple(
      F("times", &C::Times), F("source", &C::Source, kOmitEmpty),
      F("weekdays", &C::Weekdays, kOmitEmpty), F("catch_up_hours", &C::CatchUpHours, kOmitEmpty),
      F("poll_minutes", &C::PollMinutes, kOmitEmpty), F("jobs", &C::Jobs, kOmitEmpty));
  return fields;
}

const auto& Fields(Tag<EnrollConfig>) {
  static const auto fields = std::tuple(F("token", &EnrollConfig::Token));
  return fields;
}

const auto& Fields(Tag<Target>) {
  using C = Target;
  static const auto fields =
      std::tuple(F("type", &C::Type), F("root", &C::Root), F("keep", &C::Keep, kOmitEmpty),
                 F("username", &C::Username, kOmitEmpty), F("secret", &C::Secret, kOmitEmpty));
  return fields;
}

const auto& Fields(Tag<filescfg::Config>) {
  static const auto fields =
      std::tuple(F("auto_enable_journal", &filescfg::Config::AutoEnableJournal, kOmitEmpty));
  return fields;
}

const auto& Fields(Tag<Config>) {
  using C = Config;
  // DataDir and LoadWarnings have no entry, which keeps them out of both reading and writing.
  // log_dir has no fallback, as its default needs the environment.
  static const auto fields = std::tuple(
      F("pbs", &C::PBS), F("hyperv", &C::HyperV), F("report", &C::Report),
      F("schedule", &C::Schedule), F("enroll", &C::Enroll),
      F("agent_token", &C::AgentToken, kOmitEmpty), F("customer", &C::Customer, kOmitEmpty),
      F("workers", &C::Workers, kAlways, kDefaultWorkers), F("log_dir", &C::LogDir),
      F("local_ui", &C::LocalUI, kOmitEmpty), F("targets", &C::Targets, kOmitEmpty),
      F("files", &C::Files), F("allow_root_namespace", &C::AllowRootNamespace));
  return fields;
}

// A record with a field table: written and read as a JSON object.
template <class T>
concept Section = requires { Fields(Tag<T>{}); };

// Calls visit(field) for each field of S, in table order.
template <class S, class Visit>
void ForEachField(Visit&& visit) {
  // The comma fold calls visit from left to right and cannot be stopped, so a visitor that is done
  // has to return early by itself.
  std::apply([&](const auto&... f) { (visit(f), ...); }, Fields(Tag<S>{}));
}

// The document itself has an empty path: "workers" stays "workers", while "server" under "pbs"
// becomes "pbs.server".
std::string PathOf(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Empty, zero or unset, as a writer that omits empty values sees it.
template <class T>
bool IsEmpty(const T& v) {
  // An optional list holding no items has a value and so is not empty, which keeps [] apart from
  // null. A section is never empty.
  if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

// Unset as a field's fallback sees it: a number of zero or less, an empty
// text or list, an absent value.
template <class T>
bool IsUnset(const T& v) {
  // Wider than IsEmpty: a keep of -1 would be unset here but is still written by the encoder. A
  // plain bool is left to IsEmpty, where false counts as unset; an optional false does not.
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
    return v <= 0;
  } else {
    return IsEmpty(v);
  }
}

Result<int> JsonIntValue(const json& v) {
  auto r = JsonInt(v);
  if (!r) return Fail(r.error());
  // Checked before the cast, which would otherwise turn 4294967297 into 1.
  if (*r < std::numeric_limits<int>::min() || *r > std::numeric_limits<int>::max()) {
    return Fail(Errorf("json: number {} out of range for int", *r));
  }
  return static_cast<int>(*r);
}

// Fills a record as a decoder does, keeping the first failure, named by the
// member's dotted path.
class Decoder {
 public:
  template <Section S>
  void Object(const json& obj, const std::string& path, S& out) {
    ForEachField<S>([&](const auto& f) {
      // After a failure the remaining fields are passed over, so the error kept is the first in
      // table order, not in the order of the file.
      if (err) return;
      const json* v = FindMember(obj, f.key);
      if (v != nullptr) Value(*v, PathOf(path, f.key), out.*f.member);
    });
  }

  Error err;

 private:
  void Note(const std::string& at, const Error& e) {
    if (!err) err = e.Wrap(at);
  }
  // Null leaves out untouched, and so does a failed read; only a good value is stored.
  template <class T, class Read>
  void Scalar(const json& v, const std::string& at, T& out, Read read) {
    if (v.is_null()) return;
    auto r = read(v);
    if (!r) return Note(at, r.error());
    out = std::move(*r);
  }

  void Value(const json& v, const std::string& at, std::string& out) {
    Scalar(v, at, out, JsonString);
  }
  void Value(const json& v, const std::string& at, bool& out) { Scalar(v, at, out, JsonBool); }
  void Value(const json& v, const std::string& at, double& out) {
    Scalar(v, at, out, JsonNumber);
  }
  void Value(const json& v, const std::string& at, int& out) { Scalar(v, at, out, JsonIntValue); }
  void Value(const json& v, const std::string& at, std::optional<bool>& out) {
    // Null means unset here, so it clears the member instead of leaving it alone.
    if (v.is_null()) return out.reset();
    bool b = false;
    Scalar(v, at, b, JsonBool);
    out = b;
  }
  void Value(const json& v, const std::string& at, std::vector<std::string>& out) {
    if (v.is_null()) return out.clear();
    if (!v.is_array()) return Note(at, Errorf("json: cannot read {} as array", v.type_name()));
    // Filled aside, so that a bad item leaves the old list whole. A null item becomes an empty
    // text: ["a", null] gives "a" and "". Errors name the list, not the item.
    std::vector<std::string> list;
    for (const json& e : v) {
      std::string s;
      Scalar(e, at, s, JsonString);
      if (err) return;
      list.push_back(std::move(s));
    }
    out = std::move(list);
  }
  // Keeps three cases in two states: null resets, [] gives an empty list that is present, and an
  // absent key never gets here. The encoder relies on this to write null or [] again.
  void Value(const json& v, const std::string& at, OptionalList& out) {
    if (v.is_null()) return out.reset();
    std::vector<std::string> list;
    Value(v, at, list);
    out = std::move(list);
  }
  template <Section S>
  void Value(const json& v, const std::string& at, S& out) {
    if (v.is_null()) return;
    if (!IsObject(v, at)) return;
    Object(v, at, out);
  }
  template <Section S>
  void Value(const json& v, const std::string& at, std::vector<S>& out) {
    if (v.is_null()) return;
    if (!v.is_array()) return Note(at, Errorf("json: cannot read {} as array", v.type_name()));
    out.clear();
    for (size_t i = 0; i < v.size() && !err; ++i) {
      S item;
      // A null item passes without the object check; anything else that is not an object ends the
      // list with an error.
      if (!v[i].is_null() && !IsObject(v[i], at)) return;
      // The index goes into the path, so a bad value in the second job is reported under
      // "schedule.jobs[1]".
      Object(v[i], fmt::format("{}[{}]", at, i), item);
      out.push_back(std::move(item));
    }
  }
  // Names are taken exactly as written, unlike the keys of a section, and entries are added to
  // what out already holds. A failure inside one entry ends the loop.
  template <Section S>
  void Value(const json& v, const std::string& at, std::map<std::string, S>& out) {
    if (v.is_null()) return;
    if (!IsObject(v, at)) return;
    for (auto it = v.begin(); it != v.end() && !err; ++it) {
      S item;
      std::string item_at = at + "." + it.key();
      if (!it->is_null() && !IsObject(*it, item_at)) return;
      Object(*it, item_at, item);
      out[it.key()] = std::move(item);
    }
  }
  bool IsObject(const json& v, const std::string& at) {
    if (v.is_object()) return true;
    Note(at, Errorf("json: cannot read {} as object", v.type_name()));
    return false;
  }
};

// Writes a record through its field table; a value JSON cannot hold is
// an error naming the member.
class Encoder {
 public:
  template <Section S>
  void Object(const S& s, const std::string& path) {
    w.BeginObject();
    ForEachField<S>([&](const auto& f) {
      const auto& v = s.*f.member;
      // The omit rule needs both halves: a kAlways field is written even when empty, and a
      // kOmitEmpty field with a value is written like the rest.
      if (f.omit == kOmitEmpty && IsEmpty(v)) return;
      w.Key(f.key);
      Value(v, PathOf(path, f.key));
    });
    w.EndObject();
  }

  JsonWriter w{/*indent=*/true};
  Error err;

 private:
  void Value(const std::string& v, const std::string&) { w.String(v); }
  // Without this overload a bool would be promoted to int and written as a number.
  void Value(bool v, const std::string&) { w.Bool(v); }
  void Value(int v, const std::string&) { w.Int(v); }
  void Value(double v, const std::string& at) {
    // JSON has no form for NaN or infinity. Writing carries on after the error is noted, and
    // EncodeConfig then discards the text.
    if (!std::isfinite(v) && !err) err = Errorf("json: unsupported value {} for {}", v, at);
    w.Float(v);
  }
  template <class T>
  void Value(const std::optional<T>& v, const std::string& at) {
    if (!v) {
      w.Null();
      return;
    }
    Value(*v, at);
  }
  void Value(const std::vector<std::string>& v, const std::string&) {
    w.BeginArray();
    for (const std::string& s : v) w.String(s);
    w.EndArray();
  }
  template <Section S>
  void Value(const S& s, const std::string& at) {
    Object(s, at);
  }
  template <Section S>
  void Value(const std::vector<S>& v, const std::string& at) {
    w.BeginArray();
    for (size_t i = 0; i < v.size(); ++i) Object(v[i], fmt::format("{}[{}]", at, i));
    w.EndArray();
  }
  template <Section S>
  void Value(const std::map<std::string, S>& m, const std::string& at) {
    w.BeginObject();
    // The map is sorted by name, so targets are written in that order whatever order the file had.
    for (const auto& [name, s] : m) {
      w.Key(name);
      Object(s, at + "." + name);
    }
    w.EndObject();
  }
};

template <Section S>
void Defaults(S& s) {
  ForEachField<S>([&](const auto& f) {
    auto& v = s.*f.member;
    using Member = std::remove_reference_t<decltype(v)>;
    if constexpr (Section<Member>) {
      Defaults(v);
    } else if constexpr (std::is_same_v<decltype(f.fallback), Member>) {
      if (IsUnset(v)) v = f.fallback;
    }
  });
}

}  // namespace

// On an error cfg may be partly filled, since fields ahead of the bad one are already stored; the
// record should then be dropped.
Error DecodeConfig(const json& doc, Config& cfg) {
  if (!doc.is_object()) return Errorf("json: cannot read {} as object", doc.type_name());
  Decoder d;
  d.Object(doc, "", cfg);
  return d.err;
}

Result<std::string> EncodeConfig(const Config& cfg) {
  Encoder e;
  e.Object(cfg, "");
  if (e.err) return Fail(e.err.Wrap("encode config"));
  return e.w.str() + "\n";
}

// Belongs after decoding: "workers": 0 then becomes 4, whereas a default set beforehand would be
// overwritten by that 0.
void ApplyDefaults(Config& cfg) { Defaults(cfg); }

}  // namespace vellbrim::config
