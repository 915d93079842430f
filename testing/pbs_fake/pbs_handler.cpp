/*
 * Answers token-checked REST calls on one datastore and opens backup or reader sessions on it.
 * Rest authenticates, routes by path and method, and turns failures into error replies; Upgrade
 * authenticates too, then hands the request to StartBackup or StartReader. Both of these check the
 * parameters first, then the protocol header, the store name and the namespace, so the first
 * failing check decides the reply. A backup also takes its group's lock, which is still held when
 * the session is returned. The shared Faults can put a refusal in place of an answer or delay it.
 */
#include "testing/pbs_fake/pbs_handler.h"

#include <openssl/crypto.h>

#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "testing/pbs_fake/backup_session.h"
#include "testing/pbs_fake/manifest.h"
#include "testing/pbs_fake/params.h"
#include "testing/pbs_fake/reader_session.h"
#include "testing/pbs_fake/replies.h"

namespace vellbrim::pbsfake {

namespace {

constexpr std::string_view kDatastorePrefix = "/api2/json/admin/datastore/";
// Serves as both the default and the upper bound of max-depth in namespace listings.
constexpr int kMaxNamespaceDepth = 7;
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();

// Strict percent-decoding: a "%" must start a two-digit escape.
std::optional<std::string> PercentDecodeStrict(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be there: in "s3cr%3" the "%" is at 4, and 4 + 2 reaches the size of 6, so
    // decoding fails.
    if (i + 2 >= s.size()) return std::nullopt;
    auto byte = HexDecode(s.substr(i + 1, 2));
    if (!byte) return std::nullopt;
    out += *byte;
    // Skips the two digits; the loop's own step passes the "%".
    i += 2;
  }
  return out;
}

bool SameSecret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ, but it reads a.size() bytes from
  // both sides, so the sizes must be compared first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> BackupType(const Params& p) {
  auto t = p.String("backup-type");
  if (!t) return t;
  if (*t != "vm" && *t != "ct" && *t != "host") {
    return Fail(ParamError("backup-type", fmt::format("value '{}' is not defined in the enumeration.", *t)));
  }
  return t;
}

Result<std::string> NamespaceParam(const Params& p) {
  auto ns = p.Get("ns");
  // An absent ns means the root namespace, the same as an empty one.
  if (!ns) return std::string();
  return ParseNamespace(*ns);
}

Error CheckUpgradeHeader(const Request& req, std::string_view protocol) {
  auto it = req.headers.find("upgrade");
  if (it == req.headers.end()) return Error::New("missing Upgrade header");
  // The match is exact, so even a trailing space is refused. The lookup above needs header names
  // in lower case.
  if (it->second != protocol) return Error::New("invalid protocol name");
  return {};
}

// Builds the key that both upgrades work on. The checks run in a fixed order and stop at the first
// failure, so a request with several bad parameters reports just one of them.
Result<SnapshotKey> SnapshotParams(const Params& p) {
  auto ns = NamespaceParam(p);
  if (!ns) return Fail(ns.error());
  auto type = BackupType(p);
  if (!type) return Fail(type.error());
  auto id = p.SafeID("backup-id", 1, 256);
  if (!id) return Fail(id.error());
  auto time = p.Integer("backup-time", 1, kMaxTime);
  if (!time) return Fail(time.error());
  // The form of debug is checked, but its value goes no further.
  if (auto debug = p.Bool("debug"); !debug) return Fail(debug.error());
  return SnapshotKey{GroupKey{*ns, *type, *id}, *time};
}

}  // namespace

std::optional<std::string> CheckToken(std::string_view header,
                                      const std::map<std::string, std::string>& tokens) {
  constexpr std::string_view kScheme = "PBSAPIToken";
  // A header holding nothing but the scheme is refused here, which keeps the separator read below
  // in range.
  if (!header.starts_with(kScheme) || header.size() <= kScheme.size()) return std::nullopt;
  char sep = header[kScheme.size()];
  if (sep != '=' && sep != ' ') return std::nullopt;
  std::string_view value = header.substr(kScheme.size() + 1);
  // The first colon ends the id, so a secret may contain colons itself: "vb@pbs!test:s3cr:t/x"
  // splits at 11 and leaves "s3cr:t/x".
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The id is taken as sent; only the secret is percent-decoded.
  std::string id(value.substr(0, colon));
  std::optional<std::string> secret = PercentDecodeStrict(value.substr(colon + 1));
  if (!secret) return std::nullopt;
  auto it = tokens.find(id);
  if (it == tokens.end() || !SameSecret(it->second, *secret)) return std::nullopt;
  return id;
}

PbsHandler::PbsHandler(std::shared_ptr<Datastore> ds, std::shared_ptr<Faults> faults,
                       HandlerOptions opts)
    : ds_(std::move(ds)), faults_(std::move(faults)), opts_(std::move(opts)) {}

// Writes *refusal only on failure. The message tells a missing header from a bad token, but an
// unknown id and a wrong secret read the same.
std::optional<std::string> PbsHandler::Authenticate(const Request& req, Response* refusal) const {
  auto it = req.headers.find("authorization");
  std::optional<std::string> id;
  std::string why = "no authentication credentials provided.";
  if (it != req.headers.end()) {
    id = CheckToken(it->second, opts_.tokens);
    why = "invalid API token";
  }
  if (!id) {
    *refusal = ErrorReply(HttpFail(401, "authentication failed - " + why));
    // The wait is recorded in the reply, not slept here, so this call returns at once.
    refusal->delay = opts_.auth_failure_delay;
  }
  return id;
}

Error PbsHandler::CheckStore(const std::string& store) const {
  // The one parameter is declared and given once, so parsing succeeds and p can be used unchecked.
  // Parsing is there to give a badly formed name the usual parameter error, apart from a
  // well-formed name of another store.
  auto p = Params::Parse({{"store", store}}, {"store"});
  if (auto s = p->SafeID("store", 3, 32); !s) return s.error();
  if (store != ds_->name()) return Errorf("no such datastore '{}'", store);
  return {};
}

Response PbsHandler::Rest(const Request& req) {
  Response resp;
  auto r = RestCall(req);
  resp = r ? std::move(*r) : ErrorReply(r.error());
  // Added to the delay already set, so a refused token waits for both its own delay and the
  // injected one.
  resp.delay += faults_->Delay();
  return resp;
}

Result<Response> PbsHandler::RestCall(const Request& req) {
  Response refusal;
  // The refusal is returned as a finished response, not as an error; passing it through ErrorReply
  // again would lose its delay.
  if (!Authenticate(req, &refusal)) return refusal;
  std::string_view path = req.path;
  auto not_found = HttpFail(404, fmt::format("Path '{}' not found.", req.path));
  if (!path.starts_with(kDatastorePrefix)) return Fail(not_found);
  path.remove_prefix(kDatastorePrefix.size());
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return Fail(not_found);
  std::string store(path.substr(0, slash));
  std::string_view call = path.substr(slash + 1);
  if (call != "namespace" && call != "snapshots") return Fail(not_found);
  // An injected refusal comes before the store and method checks, so it also answers requests that
  // would fail those. Unknown calls have already left with 404.
  if (auto r = faults_->TakeRefusal(call)) return Fail(HttpFail(r->status, r->text));
  if (Error err = CheckStore(store)) return Fail(err);
  if (call == "namespace" && req.method == "GET") return ListNamespaces(req);
  if (call == "namespace" && req.method == "POST") return CreateNamespace(req);
  if (call == "snapshots" && req.method == "GET") return ListSnapshots(req);
  return Fail(HttpFail(405, fmt::format("Method '{}' not allowed on '{}'.", req.method, req.path)));
}

Result<Response> PbsHandler::ListNamespaces(const Request& req) {
  auto p = Params::Parse(req.query, {"parent", "max-depth"});
  if (!p) return Fail(p.error());
  std::string parent;
  if (auto v = p->Get("parent")) {
    auto ns = ParseNamespace(*v);
    if (!ns) return Fail(ns.error());
    parent = *ns;
  }
  int64_t depth = kMaxNamespaceDepth;
  // The outer optional tells whether max-depth was given, the inner result whether it is valid;
  // hence the double dereference for the number.
  if (auto d = p->OptionalInteger("max-depth", 0, kMaxNamespaceDepth)) {
    if (!*d) return Fail(d->error());
    depth = **d;
  }
  if (!ds_->NamespaceExists(parent)) return Fail(HttpFail(404, "namespace not found"));
  nlohmann::json rows = nlohmann::json::array();
  for (const std::string& ns : ds_->Namespaces(parent, static_cast<int>(depth))) {
    rows.push_back({{"ns", ns}});
  }
  return DataReply(rows);
}

Result<Response> PbsHandler::CreateNamespace(const Request& req) {
  // The limit is exclusive: 65535 bytes pass, 65536 do not. The parameters are read from the
  // query, not from the body.
  if (req.body.size() >= 64 * 1024) return Fail(Error::New("Request body too large"));
  auto p = Params::Parse(req.query, {"name", "parent"});
  if (!p) return Fail(p.error());
  auto name = p->SafeID("name", 1, 32);
  if (!name) return Fail(name.error());
  std::string parent;
  if (auto v = p->Get("parent")) {
    auto ns = ParseNamespace(*v);
    if (!ns) return Fail(ns.error());
    parent = *ns;
  }
  // Name and parent are each valid by now, but joined they can still break the depth or length
  // limit: a parent of 7 levels plus a name makes 8. The root parent adds no slash, since a
  // leading one would be an empty level.
  auto full = ParseNamespace(parent.empty() ? *name : parent + "/" + *name);
  if (!full) return Fail(full.error());
  if (Error err = ds_->CreateNamespace(*full)) return Fail(err);
  return DataReply(*full);
}

Result<Response> PbsHandler::ListSnapshots(const Request& req) {
  auto p = Params::Parse(req.query, {"ns", "backup-type", "backup-id"});
  if (!p) return Fail(p.error());
  auto ns = NamespaceParam(*p);
  if (!ns) return Fail(ns.error());
  std::string type;
  // Filters are optional here, while BackupType fails on an absent parameter, so presence is
  // tested first. An absent filter leaves its string empty.
  if (p->Get("backup-type")) {
    auto t = BackupType(*p);
    if (!t) return Fail(t.error());
    type = *t;
  }
  std::string id;
  if (p->Get("backup-id")) {
    auto i = p->SafeID("backup-id", 1, 256);
    if (!i) return Fail(i.error());
    id = *i;
  }
  // The real server reads the namespace's folder and reports what the
  // file system said; only the upgrades speak of a missing namespace.
  if (!ds_->NamespaceExists(*ns)) return Fail(HttpFail(400, "ENOENT: No such file or directory"));
  return DataReply(ds_->ListSnapshots(*ns, type, id));
}

// Returns the session, or null with the reply in *refusal. The token is checked before the path,
// so an unknown path without a valid token gets 401, not 404.
std::unique_ptr<Session> PbsHandler::Upgrade(const Request& req, Response* refusal) {
  auto auth = Authenticate(req, refusal);
  if (!auth) return nullptr;
  bool backup = req.path == "/api2/json/backup";
  if (req.method != "GET" || (!backup && req.path != "/api2/json/reader")) {
    *refusal = ErrorReply(HttpFail(404, fmt::format("Path '{}' not found.", req.path)));
    return nullptr;
  }
  // Starts as a failure only to have a value; both branches below overwrite it.
  Result<std::unique_ptr<Session>> s = Fail(Error());
  // A refusal injected here stops the session from being opened at all, so no group is locked and
  // no snapshot directory is created.
  if (auto r = faults_->TakeRefusal(backup ? "upgrade-backup" : "upgrade-reader")) {
    s = Fail(HttpFail(r->status, r->text));
  } else {
    // The token id goes to backups alone, because they compare it with the group's owner; a reader
    // has no owner check.
    s = backup ? StartBackup(req, *auth) : StartReader(req);
  }
  if (!s) {
    *refusal = ErrorReply(s.error());
    // Added, not assigned, to keep any delay the error reply already carries.
    refusal->delay += faults_->Delay();
    return nullptr;
  }
  // The transport answers a session at once; a reply delay applies here.
  std::this_thread::sleep_for(faults_->Delay());
  return std::move(*s);
}

// Opens a backup in two stages. Up to the lock, a failure can simply return; after it, each
// failure must go through refuse, or the group would stay locked with no session to hold it. The
// snapshot directory is created last, so a refused owner or timestamp leaves none behind.
Result<std::unique_ptr<Session>> PbsHandler::StartBackup(const Request& req,
                                                         const std::string& auth_id) {
  auto p = Params::Parse(req.query, {"store", "ns", "backup-type", "backup-id", "backup-time",
                                     "debug", "benchmark"});
  if (!p) return Fail(p.error());
  auto store = p->String("store");
  if (!store) return Fail(store.error());
  auto snap = SnapshotParams(*p);
  if (!snap) return Fail(snap.error());
  auto benchmark = p->Bool("benchmark");
  if (!benchmark) return Fail(benchmark.error());
  if (Error err = CheckUpgradeHeader(req, kBackupProtocol)) return Fail(err);
  if (Error err = CheckStore(*store)) return Fail(err);
  if (!ds_->NamespaceExists(snap->group.ns)) return Fail(HttpFail(404, "namespace not found"));

  const GroupKey& g = snap->group;
  auto owner = ds_->EnsureGroup(g, auth_id);
  if (!owner) return Fail(owner.error());
  if (!ds_->TryLockGroup(g)) return Fail(Error::New("another backup is already running"));
  // Releases the lock before passing the error on. It refers to g, which lives in snap, so it must
  // not outlive this call.
  auto refuse = [&](Error err) -> Result<std::unique_ptr<Session>> {
    ds_->UnlockGroup(g);
    return Fail(std::move(err));
  };
  // A benchmark may run in a group owned by another token.
  if (!*benchmark && *owner != auth_id) {
    return refuse(Errorf("backup owner check failed ({} != {})", auth_id, *owner));
  }
  // The newest finished snapshot, unless it failed verification.
  std::optional<int64_t> last;
  std::vector<int64_t> times = ds_->SnapshotTimes(g);
  // Walks from newest to oldest, which relies on ascending times. Unfinished snapshots are
  // skipped, and the first finished one ends the search. If 1000 and 2000 are finished and 2000
  // failed verification, last stays empty; it does not fall back to 1000.
  for (auto it = times.rbegin(); it != times.rend(); ++it) {
    SnapshotKey s{g, *it};
    if (!ds_->IsFinished(s)) continue;
    auto m = ds_->LoadManifest(s);
    // A manifest that cannot be loaded still counts as the last backup; only a state of "failed"
    // rules it out.
    if (!m || VerifyState(*m) != "failed") last = *it;
    break;
  }
  // Equal times are refused too: with last at 1000, both 999 and 1000 fail and 1001 passes. With
  // no last, this check is skipped.
  if (last && snap->time <= *last) return refuse(Error::New("backup timestamp is older than last backup."));
  auto created = ds_->CreateSnapshot(*snap);
  if (!created) return refuse(created.error());
  // Here the call itself worked but made nothing new, which is told apart from the error above.
  if (!*created) return refuse(Error::New("backup directory already exists."));
  return std::unique_ptr<Session>(
      std::make_unique<BackupSession>(ds_, faults_, *snap, last, *benchmark));
}

Result<std::unique_ptr<Session>> PbsHandler::StartReader(const Request& req) {
  auto p = Params::Parse(req.query, {"store", "ns", "backup-type", "backup-id", "backup-time", "debug"});
  if (!p) return Fail(p.error());
  auto store = p->String("store");
  if (!store) return Fail(store.error());
  auto snap = SnapshotParams(*p);
  if (!snap) return Fail(snap.error());
  if (Error err = CheckUpgradeHeader(req, kReaderProtocol)) return Fail(err);
  if (Error err = CheckStore(*store)) return Fail(err);
  if (!ds_->NamespaceExists(snap->group.ns)) return Fail(HttpFail(404, "namespace not found"));
  // A reader creates nothing, so the snapshot must already exist. No group lock is taken either,
  // so a running backup of the group does not block it.
  if (!ds_->SnapshotExists(*snap)) {
    return Fail(Errorf("unable to open snapshot directory \"{}\" for locking - ENOENT: No such file or directory",
                       Datastore::SnapshotDir(*snap)));
  }
  return std::unique_ptr<Session>(std::make_unique<ReaderSession>(ds_, faults_, *snap));
}

}  // namespace vellbrim::pbsfake
