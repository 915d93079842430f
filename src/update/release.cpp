/*
 * Takes an update offer from JSON to a test-run executable beside the running one, in steps the
 * caller chains. DecodeCommand fills a Command, Download validates it, fetches the body and
 * returns it after Verify has passed, and Stage writes such bytes and runs them. Stage looks at no
 * hash or signature, so its data must have come through Download or Verify. PublicKey is the
 * shared state, read anew by each Verify.
 */
#include "update/release.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "core/encoding.h"
#include "core/files.h"
#include "core/gotext.h"
#include "core/hash.h"
#include "core/json_read.h"
#include "core/syserror.h"
#include "core/text.h"
#include "platform/process.h"
#include "platform/winpath.h"

namespace vellbrim::update {

// builtInPublicKey is constinit, so it has its value before this string is built at program start,
// whatever the order of the source files.
std::string PublicKey{builtInPublicKey};

namespace {

constexpr size_t kErrorBodyLimit = 512;
constexpr auto kStageRunLimit = std::chrono::seconds(30);
// The staged program prints one short version line; more is not a version.
constexpr size_t kStageOutputCap = 4096;

// Accepts 1 to 32 ASCII letters, digits, dots, plus and minus signs. Blanks are refused; Stage
// trims the program's output, so a version with outer blanks could never match.
bool validVersion(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  for (char c : v) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool equalHexFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Plain Ed25519 (no context, no pre-hash): only a return of 1 passes.
bool ed25519Verifies(const std::string& key, const std::string& sig, std::string_view data) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // Errors can come back negative, which a plain truth test would take for success.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

// Creates or truncates path with mode 0755 and writes data. The mode is set
// again on the open file, as a file left from an earlier stage keeps its own.
Error writeExecutable(const std::string& path, std::string_view data) {
  // The umask can strip bits from the mode given here, but not from the fchmod below.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return ErrnoError(errno, "open");
  Error err = WriteAll(fd, data);
  if (!err && ::fchmod(fd, 0755) != 0) err = ErrnoError(errno, "chmod");
  // The file is closed on error too, and before runVersion, since Linux refuses to execute a file
  // still open for writing. An earlier error is kept over one from close.
  if (::close(fd) != 0 && !err) err = ErrnoError(errno, "close");
  return err;
}

// Runs the staged program with "version". A start refused with ETXTBSY (a
// writer's descriptor, inherited by a child started elsewhere in this
// process, may still be open for a moment) is tried once more.
vellbrim::Result<platform::ProcessResult> runVersion(const Context& ctx,
                                                     const std::string& program) {
  platform::ProcessOptions o;
  o.program = program;
  o.args = {"version"};
  o.timeout = kStageRunLimit;
  o.output_cap = kStageOutputCap;
  auto r = platform::RunProcess(ctx, o);
  if (!r) {
    const SysError* se = As<SysError>(r.error());
    if (se && se->Errno == ETXTBSY) r = platform::RunProcess(ctx, o);
  }
  return r;
}

}  // namespace

// The first broken rule is reported. The hash is checked for length alone (32 bytes make 64 hex
// digits) and Signature not at all; Verify judges their contents.
Error Command::validate() const {
  if (!validVersion(Version)) return Errorf("bad version {}", Quote(Version));
  if (SHA256.size() != 64) return Error::New("bad sha256");
  if (Size <= 0 || Size > MaxSize) return Errorf("bad size {}", Size);
  // Download joins URL straight onto the base, so without the slash a base ending in the host name
  // "manager" and the URL "r" would address the host "managerr".
  if (URL.empty() || URL.front() != '/') return Error::New("url must be a path on the manager");
  return {};
}

vellbrim::Result<Command> DecodeCommand(const nlohmann::json& obj) {
  if (!obj.is_object()) return Fail(Error::New("update offer: not a JSON object"));
  Command c;
  Error err = ReadMember(obj, "version", c.Version);
  if (!err) err = ReadMember(obj, "sha256", c.SHA256);
  if (!err) err = ReadMember(obj, "size", c.Size);
  if (!err) err = ReadMember(obj, "signature", c.Signature);
  if (!err) err = ReadMember(obj, "url", c.URL);
  if (err) return Fail(err.Wrap("update offer"));
  return c;
}

vellbrim::Result<std::string> Download(const Context& ctx, const httpc::Client& client,
                                       std::string_view baseURL, const std::string& token,
                                       const Command& cmd) {
  if (Error err = cmd.validate()) return Fail(err);
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  httpc::Request req;
  req.url = std::string(baseURL) + cmd.URL;
  req.headers = {{"Authorization", "Bearer " + token}};
  // One byte past the largest release, so that a longer body fails the
  // length check instead of passing cut to size.
  req.max_body = static_cast<size_t>(MaxSize) + 1;
  // A cut body is then 67108865 bytes long, a length no validated Size can equal.
  req.cut_body = true;
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    std::string_view page(resp->body);
    page = TrimSpace(page.substr(0, kErrorBodyLimit));
    return Fail(Errorf("download: HTTP {}: {}", resp->status, page));
  }
  if (Error err = Verify(resp->body, cmd)) return Fail(err);
  return std::move(resp->body);
}

Error Verify(std::string_view data, const Command& cmd) {
  if (static_cast<int64_t>(data.size()) != cmd.Size) {
    return Errorf("size {}, expected {}", data.size(), cmd.Size);
  }
  if (!equalHexFold(HexEncode(Sha256(data)), cmd.SHA256)) return Error::New("sha256 mismatch");
  auto key = Base64Decode(PublicKey);
  if (!key || key->size() != 32) return Error::New("agent has no valid release public key");
  auto sig = Base64Decode(cmd.Signature);
  // One message covers bad base64, a length other than 64 and a failed check. The signed message
  // is data alone; Stage later holds Version against what the program prints.
  if (!sig || sig->size() != 64 || !ed25519Verifies(*key, *sig, data)) {
    return Error::New("signature does not verify: release not signed with the release key");
  }
  return {};
}

vellbrim::Result<std::string> Stage(const Context& ctx, const std::string& exe,
                                    std::string_view data, const std::string& version) {
  const std::string staged = exe + ".new";
  auto host = platform::HostFile(staged);
  // The mapped path is used for writing, running and removing; errors and the result carry the
  // name built from exe.
  if (!host) return Fail(host.error().Wrapf("write {}", staged));
  if (Error err = writeExecutable(*host, data)) return Fail(err.Wrapf("write {}", staged));

  auto run = runVersion(ctx, *host);
  // A missing result gives its own error; a present one can still have failed, as with exit status
  // 3.
  Error failed = run ? run->RunError() : run.error();
  if (failed) {
    ::unlink(host->c_str());
    return Fail(failed.Wrap("new binary does not run"));
  }
  const std::string_view reported = TrimSpace(run->out);
  // A cut output is refused even if the kept part matches: the version followed by thousands of
  // blanks would trim down to it.
  if (run->out_truncated || reported != version) {
    ::unlink(host->c_str());
    return Fail(Errorf("new binary reports version {}, expected {}", Quote(reported),
                       Quote(version)));
  }
  return staged;
}

}  // namespace vellbrim::update
