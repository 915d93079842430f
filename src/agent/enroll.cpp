/*
 * Runs the agent's side of the exchange with the manager: registerWithManager obtains an agent
 * token, EnsureEnrolled fetches the assignment with it, and applyRemoteConfig merges what comes
 * back. Values are merged twice, into cfg in memory and then, through saveTo, into whatever the
 * file holds at that moment, so cfg as a whole is not written out. A new token is saved before the
 * assignment is fetched, so that a failed fetch does not lose it.
 */
#include "agent/enroll.h"

#include <tuple>
#include <utility>

#include "agent/identity.h"
#include "config/config_edit.h"
#include "config/schedule.h"
#include "core/text.h"
#include "httpc/url.h"
#include "report/config.h"

namespace vellbrim::agent {
namespace {

// Client errors that do not name the manager yet get its URL, password
// hidden, so that a bad reply says which server sent it.
Error atManager(const Error& err, const std::string& base_url) {
  const std::string shown = httpc::Redacted(base_url);
  if (err.Message().find(shown) != std::string::npos) return err;
  return err.Wrap(fmt::format("manager {}", shown));
}

// Writes the manager's values to the file: change is applied to the file's
// current content under its edit lock.
Error saveTo(const std::string& path, std::string_view step,
             const std::function<void(config::Config&)>& change) {
  // The edit returns an empty error because change cannot report a failure. When EditConfig itself
  // fails, step goes in front, as in "save the agent token: write ...".
  auto saved = config::EditConfig(path, [&](config::Config& disk) {
    change(disk);
    return Error{};
  });
  if (!saved) return saved.error().Wrap(std::string(step));
  return {};
}

void warnRefused(const Logger& log, const std::vector<RefusedValue>& refused) {
  for (const RefusedValue& r : refused) {
    log.Warn("ignoring the manager's " + r.key, {{"key", r.key}, {"err", r.err}});
  }
}

// The loader's own checks of the values it refuses; the manager URL is also
// the enrolment's next address, so one it could not use is refused too.
Error checkRemoteValue(std::string_view key, const std::string& value) {
  if (key == "pbs.server") return config::CheckPBSServer(value);
  if (key == "report.url") {
    report::Config r;
    r.URL = value;
    if (auto endpoint = r.Endpoint(); !endpoint) return endpoint.error();
  }
  // Keys not named above pass unchecked.
  return {};
}

// Jobs stays empty, so putting this schedule in place also removes local jobs.
config::ScheduleConfig builtSchedule(const enroll::Schedule& remote) {
  config::ScheduleConfig s;
  s.Times = remote.Times;
  s.Source = "manager";
  s.Weekdays = remote.Weekdays;
  s.CatchUpHours = remote.CatchUpHours;
  s.PollMinutes = remote.PollMinutes;
  return s;
}

// Absent times equal an empty list. A job on either side makes the schedules differ even when the
// rest matches. A built schedule has none, so once it is in place the same reply counts as no
// change.
bool sameSchedule(const config::ScheduleConfig& a, const config::ScheduleConfig& b) {
  const std::vector<std::string> none;
  return a.Times.value_or(none) == b.Times.value_or(none) && a.Source == b.Source &&
         a.Weekdays == b.Weekdays && a.CatchUpHours == b.CatchUpHours &&
         a.PollMinutes == b.PollMinutes && a.Jobs.empty() && b.Jobs.empty();
}

enroll::Host requestHost() {
  runsummary::HostInfo h = hostInfo();
  // Filled by position, so this order must follow the fields of enroll::Host.
  return {h.Name, h.OS, h.OSName, h.OSVersion, h.OSBuild, h.Arch};
}

}  // namespace

bool applyRemoteConfig(config::Config& cfg, const enroll::Config& remote,
                       std::vector<RefusedValue>* refused) {
  auto refuse = [&](std::string key, Error err) {
    if (refused != nullptr) refused->push_back({std::move(key), std::move(err)});
  };
  bool changed = false;
  // Apart from the schedule, a setting outside this table keeps its local value, PBS.Fingerprint
  // for one.
  const std::tuple<std::string_view, const std::string*, std::string*> values[] = {
      {"pbs.server", &remote.PBS.Server, &cfg.PBS.Server},
      {"pbs.datastore", &remote.PBS.Datastore, &cfg.PBS.Datastore},
      {"pbs.namespace", &remote.PBS.Namespace, &cfg.PBS.Namespace},
      {"pbs.auth_id", &remote.PBS.AuthID, &cfg.PBS.AuthID},
      {"pbs.secret", &remote.PBS.Secret, &cfg.PBS.Secret},
      {"report.url", &remote.Report.URL, &cfg.Report.URL},
      {"report.path", &remote.Report.Path, &cfg.Report.Path},
      {"report.token", &remote.Report.Token, &cfg.Report.Token},
      {"customer", &remote.Customer.Code, &cfg.Customer},
  };
  for (auto [key, from, to] : values) {
    // An empty value counts as not sent, so it does not clear a setting. An equal one is skipped
    // to leave changed false, which spares the caller a write of the file.
    if (from->empty() || *from == *to) continue;
    if (Error err = checkRemoteValue(key, *from)) {
      // The local value stays in place and the loop goes on, so one bad value does not hold back
      // the others.
      refuse(std::string(key), err);
      continue;
    }
    *to = *from;
    changed = true;
  }
  if (!remote.Schedule) return changed;
  config::ScheduleConfig built = builtSchedule(*remote.Schedule);
  if (auto parsed = built.Parse(); !parsed) {
    refuse("schedule", parsed.error());
    return changed;
  }
  if (sameSchedule(cfg.Schedule, built)) return changed;
  cfg.Schedule = std::move(built);
  return true;
}

Error registerWithManager(const Context& ctx, config::Config& cfg, const std::string& path,
                          const enroll::Client& client, const Logger& log) {
  const std::string token = cfg.EnrollToken();
  if (token.empty()) {
    return Error::New(
        "not registered and no enrolment token: set VELLBRIM_ENROLL_TOKEN or enroll.token in the "
        "config");
  }
  enroll::Request req;
  req.AgentVersion = std::string(Version);
  req.AgentID = AgentID();
  req.Site = cfg.Report.Site;
  req.Host = requestHost();
  log.Info("registering with the backup manager", {{"url", httpc::Redacted(client.BaseURL)},
                                                   {"agent_id", req.AgentID},
                                                   {"host", req.Host.Name}});
  auto reply = client.Register(ctx, token, req);
  if (!reply) return atManager(reply.error(), client.BaseURL);
  // Checked before cfg or the file is touched, so an empty token replaces nothing.
  if (reply->AgentToken.empty()) return Error::New("manager did not return an agent token");

  cfg.AgentToken = reply->AgentToken;
  std::vector<RefusedValue> refused;
  if (reply->Config) applyRemoteConfig(cfg, *reply->Config, &refused);
  warnRefused(log, refused);
  // Token and configuration go into the file in one edit. No refused list is passed here, as the
  // pass over cfg has already given the warnings.
  Error err = saveTo(path, "save the agent token", [&](config::Config& disk) {
    disk.AgentToken = reply->AgentToken;
    if (reply->Config) applyRemoteConfig(disk, *reply->Config);
  });
  if (err) return err;
  log.Info("registered with the manager",
           {{"agent_id", reply->AgentID}, {"status", reply->AgentStatus}});
  return {};
}

EnrollResult EnsureEnrolled(const Context& ctx, config::Config& cfg, const std::string& path,
                            const Logger& log) {
  const std::string url(TrimSpace(cfg.Report.URL));
  if (url.empty()) return {};
  // The manager is asked only over http or https, at a named host.
  if (auto endpoint = cfg.Report.Endpoint(); !endpoint) return {EnrollStatus{}, endpoint.error()};
  auto client = enroll::New(url);
  if (!client) return {EnrollStatus{}, client.error()};

  // From here on st refers into res, and fail returns a copy of res, so what was reached before a
  // failure is reported along with the error.
  EnrollResult res{EnrollStatus{}, {}};
  EnrollStatus& st = *res.status;
  auto fail = [&](Error err) {
    res.err = std::move(err);
    return res;
  };
  if (cfg.AgentToken.empty()) {
    if (Error err = registerWithManager(ctx, cfg, path, *client, log)) return fail(err);
    st.Registered = true;
  }
  auto reply = client->FetchConfig(ctx, cfg.AgentToken);
  // Only an AuthError leads to a new registration; other failures, such as HTTP 500, keep the
  // token. There is no loop: a second refusal falls through to the check below and ends the
  // exchange.
  if (!reply && As<enroll::AuthError>(reply.error()) != nullptr) {
    log.Warn("manager rejected our agent token; registering again", {{"err", reply.error()}});
    // Cleared in memory alone. The file keeps the old token until registerWithManager has saved a
    // new one.
    cfg.AgentToken.clear();
    if (Error err = registerWithManager(ctx, cfg, path, *client, log)) return fail(err);
    st.Registered = true;
    reply = client->FetchConfig(ctx, cfg.AgentToken);
  }
  if (!reply) return fail(atManager(reply.error(), client->BaseURL));

  st.Status = reply->AgentStatus;
  if (reply->Assigned && reply->Config) {
    std::vector<RefusedValue> refused;
    const bool changed = applyRemoteConfig(cfg, *reply->Config, &refused);
    warnRefused(log, refused);
    // When registration has just applied the same configuration, nothing differs now and no second
    // write follows.
    if (changed) {
      Error err = saveTo(path, "save the manager's configuration",
                         [&](config::Config& disk) { applyRemoteConfig(disk, *reply->Config); });
      if (err) return fail(err);
      log.Info("applied configuration from the manager", {{"customer", cfg.Customer},
                                                          {"server", cfg.PBS.Server},
                                                          {"datastore", cfg.PBS.Datastore},
                                                          {"namespace", cfg.PBS.Namespace}});
    }
    st.Assigned = true;
    // Taken from cfg, since a reply with an empty code leaves the local customer in force.
    st.Customer = cfg.Customer;
  }
  return res;
}

}  // namespace vellbrim::agent
