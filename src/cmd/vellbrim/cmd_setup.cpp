// fingerprint, check, create-namespace and list-vms: preparing and checking
// the PBS connection of a host and the VMs it would back up.
#include <ctime>
#include <iostream>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/common.h"
#include "agent/names.h"
#include "agent/select.h"
#include "core/gotext.h"
#include "core/tabwriter.h"
#include "hyperv/inventory.h"
#include "pbs/api.h"
#include "pbs/namespace.h"
#include "pbs/tls.h"

namespace vellbrim::cli {
namespace {

// Works in UTC, so the printed date does not depend on the host's time zone. The tm fields count
// years from 1900 and months from 0, hence the additions.
std::string utcDate(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The words that ask a flag set for its usage.
bool isHelpFlag(std::string_view arg) {
  return arg == "-h" || arg == "--h" || arg == "-help" || arg == "--help";
}

}  // namespace

// Needs no configuration file: the server comes from the argument, and the printed fingerprint is
// the value to put into pbs.fingerprint.
Error cmdFingerprint(const Args& args) {
  constexpr std::string_view kUsage = "usage: vellbrim fingerprint <server[:port]>";
  // Help is recognised only as the sole argument and counts as success. With a further argument,
  // as in "-h host", the call ends in the usage error below.
  if (args.size() == 1 && isHelpFlag(args[0])) {
    fmt::print(std::cerr,
               "{}\nShows a PBS server's certificate and the fingerprint that pbs.fingerprint pins "
               "(port 8007 when none is given).\n",
               kUsage);
    return {};
  }
  // No server name starts with "-": such an argument is a flag this command
  // does not have.
  if (args.size() != 1 || args[0].starts_with('-')) return Error::New(std::string(kUsage));
  if (size_t scheme = args[0].find("://"); scheme != std::string::npos) {
    std::string_view host = std::string_view(args[0]).substr(scheme + 3);
    host = host.substr(0, host.find('/'));
    return Errorf("{} is a URL: fingerprint takes host[:port], for example vellbrim fingerprint {}",
                  Quote(args[0]), host.empty() ? "127.0.0.1:8007" : host);
  }
  auto fetched = pbs::FetchFingerprint(args[0]);
  if (!fetched) return fetched.error();
  const pbs::Certificate& cert = fetched->certificate;
  fmt::print(std::cout, "subject:     {}\nissuer:      {}\nnot after:   {}\nfingerprint: {}\n",
             cert.subject, cert.issuer, utcDate(cert.not_after), fetched->fingerprint);
  return {};
}

// Fails only when the configuration cannot be loaded or the snapshots cannot be listed. Namespace
// problems found after that are printed as warnings, and the command still succeeds.
Error cmdCheck(const Context& ctx, const Args& args) {
  auto c = newCommon("check");
  auto client = c->load(args, false);
  if (!client) return client.error();
  const pbs::Config& p = c->cfg->PBS;

  // The listing doubles as the connection test, so "OK" is printed only after the server has
  // answered a real request.
  auto snaps = client->ListSnapshots(ctx, "", "");
  if (!snaps) return withListingHint(ctx, *client, snaps.error(), p);
  fmt::print(std::cout, "OK: connected to {}, datastore {}, namespace {}, {} snapshots visible\n",
             p.Server, Quote(p.Datastore), Quote(p.Namespace), snaps->size());

  auto exists = client->NamespaceExists(ctx);
  // Not being able to ask is kept apart from the answer "no": only the latter suggests creating
  // the namespace.
  if (!exists) {
    fmt::print(std::cout, "WARNING: could not list namespaces: {}\n", exists.error());
  } else if (!*exists) {
    fmt::print(std::cout,
               "WARNING: namespace {} does not exist on datastore {}; run 'vellbrim create-namespace'\n",
               Quote(p.Namespace), Quote(p.Datastore));
  }
  // Looks at the configuration rather than the server, so it is checked even when the namespace
  // lookup failed.
  if (Error err = c->cfg->CheckWriteNamespace()) {
    fmt::print(std::cout, "WARNING: backups will refuse to run: {}\n", err);
  }
  return {};
}

Error cmdCreateNamespace(const Context& ctx, const Args& args) {
  auto c = newCommon("create-namespace");
  auto client = c->load(args, false);
  if (!client) return client.error();
  const std::string& ns = c->cfg->PBS.Namespace;
  // An empty or malformed name is turned away before any request to create it is sent.
  if (ns.empty()) return Error::New("pbs.namespace is empty in the config");
  if (Error err = pbs::ValidateNamespace(ns)) return err;

  pbs::CreatedNamespaces created = client->EnsureNamespace(ctx, ns);
  // Printed before the error is looked at, because a nested path may fail halfway: for "a/b", "a"
  // can have been created although "b" was refused.
  for (const std::string& level : created.levels) {
    fmt::print(std::cout, "created namespace {}\n", level);
  }
  if (created.err) {
    // The hint only helps where the server refused the request: a refused
    // login is the token to correct, anything else a missing permission.
    const pbs::APIError* api = As<pbs::APIError>(created.err);
    if (api == nullptr) return created.err.Wrap("create namespace");
    const char* hint = api->Status == 401
                           ? "the server did not accept the token: check pbs.auth_id and "
                             "pbs.secret in the config"
                           : "the token needs Datastore.Modify on the parent, or create it in the "
                             "PBS GUI";
    // The message gains the hint, while the original error stays attached as the cause for callers
    // that examine it.
    return Error::WithCause(fmt::format("create namespace: {} ({})", created.err, hint),
                            created.err);
  }
  // No error and no created level means that the whole path was there before, so repeating the
  // command is harmless.
  if (created.levels.empty()) fmt::print(std::cout, "namespace {} already exists\n", Quote(ns));
  return {};
}

Error cmdListVMs(const Context& ctx, const Args& args) {
  auto c = newCommon("list-vms");
  // Parses the flags without loading the configuration, because here, unlike in the other
  // commands, a failed load must not end the command.
  if (Error err = parseFlagsOnly(c->fs, args)) return err;
  // Without a readable configuration the table still shows the host's VMs,
  // with nothing selected and no backup ids.
  std::optional<config::Config> cfg;
  if (auto loaded = config::LoadConfig(c->configPath)) cfg = std::move(*loaded);

  auto vms = hyperv::ListVMs(ctx);
  if (!vms) return vms.error();
  // Keyed by ID rather than name, since Hyper-V lets several VMs share a name and only the chosen
  // ones may be marked.
  std::set<std::string> selected;
  if (cfg) {
    const config::HyperVConfig& h = cfg->HyperV;
    for (const hyperv::VMSummary& vm :
         agent::SelectVMs(*vms, h.Include.value_or(std::vector<std::string>{}),
                          h.Exclude.value_or(std::vector<std::string>{}))) {
      selected.insert(vm.ID);
    }
  }

  TabWriter tw(std::cout, 0, 4, 2, ' ');
  tw.Write("NAME\tSTATE\tGEN\tVERSION\tSELECTED\tBACKUP-ID\n");
  for (const hyperv::VMSummary& vm : *vms) {
    // VMs that are not selected get an id too, so the column shows what they would be stored
    // under; it is blank only without a configuration.
    std::string id = cfg ? agent::BackupID(cfg->HyperV.BackupIDPrefix, vm.Name) : "";
    tw.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", vm.Name, vm.State, vm.Generation, vm.Version,
                         selected.contains(vm.ID) ? "true" : "false", id));
  }
  // Rows may still be buffered in the table writer and then in the stream. Both are flushed before
  // the check, so that a write failure such as a full disk is noticed.
  tw.Flush();
  std::cout.flush();
  if (!std::cout) return Error::New("write the VM table to standard output");
  return {};
}

}  // namespace vellbrim::cli
