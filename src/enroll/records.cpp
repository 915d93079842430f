/*
 * Translates the enrolment records to and from JSON. The encoders write through a JsonWriter in a
 * fixed key order. DecodeStatus reads the flat members with a Reader and hands a present "config"
 * object to DecodeConfig, which treats its sections in the same way. Absent or null sections keep
 * their defaults, and an error gains the name of each enclosing section on its way up.
 */
#include "enroll/records.h"

#include "core/json_read.h"
#include "core/json_writer.h"

namespace vellbrim::enroll {
namespace {

// Writes customer, pbs and report even when their strings are empty; only the schedule can be
// missing. Each BeginObject needs its EndObject.
void WriteConfig(JsonWriter& w, const Config& c) {
  w.BeginObject();
  w.Key("customer").BeginObject();
  w.Key("code").String(c.Customer.Code);
  w.Key("name").String(c.Customer.Name);
  w.EndObject();
  w.Key("pbs").BeginObject();
  w.Key("server").String(c.PBS.Server);
  w.Key("datastore").String(c.PBS.Datastore);
  w.Key("namespace").String(c.PBS.Namespace);
  w.Key("auth_id").String(c.PBS.AuthID);
  w.Key("secret").String(c.PBS.Secret);
  w.EndObject();
  w.Key("report").BeginObject();
  w.Key("url").String(c.Report.URL);
  w.Key("path").String(c.Report.Path);
  w.Key("token").String(c.Report.Token);
  w.EndObject();
  if (c.Schedule) {
    const Schedule& s = *c.Schedule;
    w.Key("schedule").BeginObject();
    if (s.Times.empty()) {
      // No times are written as null, which ReadStrings takes as nothing given, so the list is
      // empty again after decoding.
      w.Key("times").Null();
    } else {
      w.Key("times").Strings(s.Times);
    }
    if (!s.Weekdays.empty()) w.Key("weekdays").Strings(s.Weekdays);
    // Zero is left out and is also the default on reading, so the value survives a round trip.
    if (s.CatchUpHours != 0) w.Key("catch_up_hours").Float(s.CatchUpHours);
    if (s.PollMinutes != 0) w.Key("poll_minutes").Float(s.PollMinutes);
    w.EndObject();
  }
  w.EndObject();
}

// Reads one member; a member of the wrong kind is an error.
class Reader {
 public:
  explicit Reader(const nlohmann::json& obj) : obj_(obj) {}
  // Returns itself so that calls can be chained. After the first error later calls do nothing, so
  // err() reports the first bad member.
  template <class T>
  Reader& operator()(std::string_view key, T& out) {
    if (!err_) err_ = ReadMember(obj_, key, out);
    return *this;
  }
  Error err() const { return err_; }

 private:
  // Only a reference, so the JSON object must outlive the Reader; the callers use it as a
  // temporary within one expression.
  const nlohmann::json& obj_;
  Error err_;
};

// An object member for nested decoding: null when absent or null; an error
// when of another kind.
Result<const nlohmann::json*> Object(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* m = FindMember(obj, key);
  if (!m || m->is_null()) return nullptr;
  if (!m->is_object()) return Fail(Errorf("{}: not an object", key));
  return m;
}

// An absent or null member leaves out as it was, while an array replaces its content. If an
// element fails, the items before it remain in out, so callers must drop it on error.
Error ReadStrings(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* m = FindMember(obj, key);
  if (!m || m->is_null()) return {};
  if (!m->is_array()) return Errorf("{}: not an array", key);
  out.clear();
  for (const nlohmann::json& v : *m) {
    auto s = JsonString(v);
    if (!s) return s.error().Wrap(key);
    out.push_back(*s);
  }
  return {};
}

Error ReadNumber(const nlohmann::json& obj, std::string_view key, double& out) {
  return ReadMember(obj, key, out);
}

Result<Config> DecodeConfig(const nlohmann::json& j) {
  Config c;
  auto customer = Object(j, "customer");
  // Two tests are needed for each section: the Result fails on a wrong kind, while a null pointer
  // inside a good Result means the section is absent.
  if (!customer) return Fail(customer.error());
  if (*customer) {
    if (Error e = Reader(**customer)("code", c.Customer.Code)("name", c.Customer.Name).err()) {
      return Fail(e.Wrap("customer"));
    }
  }
  auto pbs = Object(j, "pbs");
  if (!pbs) return Fail(pbs.error());
  if (*pbs) {
    if (Error e = Reader(**pbs)("server", c.PBS.Server)("datastore", c.PBS.Datastore)(
                      "namespace", c.PBS.Namespace)("auth_id", c.PBS.AuthID)("secret", c.PBS.Secret)
                      .err()) {
      return Fail(e.Wrap("pbs"));
    }
  }
  auto report = Object(j, "report");
  if (!report) return Fail(report.error());
  if (*report) {
    if (Error e =
            Reader(**report)("url", c.Report.URL)("path", c.Report.Path)("token", c.Report.Token)
                .err()) {
      return Fail(e.Wrap("report"));
    }
  }
  auto schedule = Object(j, "schedule");
  if (!schedule) return Fail(schedule.error());
  if (*schedule) {
    // Filled apart from c, so Config gets a schedule only after all four members were read. An
    // empty object still yields one, with no times and zero hours.
    Schedule s;
    Error e = ReadStrings(**schedule, "times", s.Times);
    if (!e) e = ReadStrings(**schedule, "weekdays", s.Weekdays);
    if (!e) e = ReadNumber(**schedule, "catch_up_hours", s.CatchUpHours);
    if (!e) e = ReadNumber(**schedule, "poll_minutes", s.PollMinutes);
    // With the wraps further up, an error in "times" names the schedule and the config around it
    // as well.
    if (e) return Fail(e.Wrap("schedule"));
    c.Schedule = std::move(s);
  }
  return c;
}

}  // namespace

// The version and the ID are written even when empty, and so is the host object, whose fields and
// the site drop out when empty.
std::string EncodeRequest(const Request& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("agent_version").String(r.AgentVersion);
  w.Key("agent_id").String(r.AgentID);
  w.OptString("site", r.Site);
  w.Key("host").BeginObject();
  w.OptString("name", r.Host.Name);
  w.OptString("os", r.Host.OS);
  w.OptString("os_name", r.Host.OSName);
  w.OptString("os_version", r.Host.OSVersion);
  w.OptString("os_build", r.Host.OSBuild);
  w.OptString("arch", r.Host.Arch);
  w.EndObject();
  w.EndObject();
  return w.str();
}

std::string EncodeConfig(const Config& c) {
  JsonWriter w;
  WriteConfig(w, c);
  return w.str();
}

Result<Status> DecodeStatus(const nlohmann::json& j) {
  // Valid JSON such as an array or a bare number is refused here, before members are looked up.
  if (!j.is_object()) return Fail(Error::New("not an object"));
  Status s;
  if (Error e =
          Reader(j)("ok", s.OK)("agent_id", s.AgentID)("agent_token", s.AgentToken)(
              "status", s.AgentStatus)("assigned", s.Assigned)("detail", s.Detail)("error", s.Error)
              .err()) {
    return Fail(e);
  }
  auto config = Object(j, "config");
  if (!config) return Fail(config.error());
  // A null or absent "config" leaves s.Config unset, which FetchReportToken reads as no token.
  if (*config) {
    auto c = DecodeConfig(**config);
    if (!c) return Fail(c.error().Wrap("config"));
    s.Config = std::move(*c);
  }
  return s;
}

}  // namespace vellbrim::enroll
