// enroll and config: one or more exchanges with the backup manager, and what
// this host was assigned.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <iostream>

#include "agent/enroll.h"
#include "agent/identity.h"
#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/common.h"
#include "core/clock.h"
#include "core/gotext.h"
#include "core/text.h"
#include "httpc/url.h"

namespace vellbrim::cli {
namespace {

// Exchanges this host's state with the backup manager through agent::EnsureEnrolled and prints the
// assignment found. Both commands load the config, refuse a blank manager URL, and print from the
// same config object they passed to the exchange. cmdEnroll repeats the exchange at this interval
// until the host is assigned, an error occurs or the -wait time has run out, while cmdConfig does
// it once.
constexpr Duration kEnrollRecheck = std::chrono::seconds(5);

Error noManager() {
  return Error::New("no manager configured: add a \"report\" section with a \"url\" to the config");
}

}  // namespace

Error cmdEnroll(const Context& ctx, const Args& args) {
  auto c = newCommon("enroll");
  Duration* wait = c->fs.DurationFlag(
      "wait", Duration::zero(), "keep polling for this long until the manager assigns this host");
  if (Error err = c->loadConfig(args, false)) return err;
  config::Config& cfg = *c->cfg;
  if (TrimSpace(cfg.Report.URL).empty()) return noManager();

  // With the default -wait of zero the loop still makes one exchange and then stops at the test
  // below.
  const Clock::time_point deadline = Now() + *wait;
  for (;;) {
    agent::EnrollResult r = agent::EnsureEnrolled(ctx, cfg, c->configPath, c->log);
    if (r.err) return r.err;
    if (!r.status) return Error::New("no manager configured");
    if (r.status->Assigned) break;
    // The deadline is tested only after an exchange, so the last pause may run past it: with -wait
    // 12s the exchanges fall at about 0, 5, 10 and 15 seconds. Running out of time is a success,
    // because the host is registered and only the assignment is pending.
    if (*wait <= Duration::zero() || Now() >= deadline) {
      fmt::print(std::cout,
                 "registered as {} ({}) - waiting to be assigned to a customer in the manager\n",
                 agent::AgentID(), r.status->Status);
      return {};
    }
    c->log.Info("not assigned yet, checking again in 5s");
    // The pause takes the context, and an error from it ends the command instead of starting
    // another exchange.
    if (Error err = Sleep(ctx, kEnrollRecheck)) return err;
  }
  fmt::print(std::cout,
             "assigned to {}\n  server    : {}\n  datastore : {}\n  namespace : {}\n"
             "  reports to: {}{}\n",
             cfg.Customer, cfg.PBS.Server, cfg.PBS.Datastore, cfg.PBS.Namespace,
             httpc::Redacted(cfg.Report.URL), cfg.Report.Path);
  return {};
}

Error cmdConfig(const Context& ctx, const Args& args) {
  auto c = newCommon("config");
  if (Error err = c->loadConfig(args, false)) return err;
  config::Config& cfg = *c->cfg;
  if (TrimSpace(cfg.Report.URL).empty()) return noManager();

  agent::EnrollResult r = agent::EnsureEnrolled(ctx, cfg, c->configPath, c->log);
  if (r.err) return r.err;
  // No status ends this command quietly with success, where cmdEnroll reports an error for the
  // same answer.
  if (!r.status) return {};
  if (r.status->Assigned) {
    fmt::print(std::cout,
               "assigned to {}\n  server    : {}\n  datastore : {}\n  namespace : {}\n"
               "  auth id   : {}\n  reports to: {}{}\n",
               cfg.Customer, cfg.PBS.Server, cfg.PBS.Datastore, cfg.PBS.Namespace, cfg.PBS.AuthID,
               httpc::Redacted(cfg.Report.URL), cfg.Report.Path);
  } else {
    fmt::print(std::cout, "not assigned yet (status {}); the local config is unchanged\n",
               Quote(r.status->Status));
  }
  return {};
}

}  // namespace vellbrim::cli
