/*
 * Reads a file's descriptor through the replaceable securityPlatform, stores the text under its
 * hash and puts that hash in the file's row. Failures go to a counting function instead of the
 * caller. The path conversion at the end stands apart from this.
 */
#include "dirbackup/security.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/hash.h"
#include "core/log.h"
#include "dirbackup/readpath.h"
#include "platform/posix_security.h"

namespace vellbrim::dirbackup {
namespace {

platform::PosixSecurity posixSecurity;

}  // namespace

Security* securityPlatform = &posixSecurity;

std::string descriptorHash(std::string_view sddl) { return HexEncode(Sha256(sddl)); }

void noteACLMissing(int* count, std::vector<std::string>* sample, const std::string& key,
                    const Error& cause) {
  if (count != nullptr) ++*count;
  // A null sample silences the log as well as the list.
  if (sample == nullptr || sample->size() >= static_cast<size_t>(MaxACLSample)) return;
  sample->push_back(key);
  Logger::Default().Warn(
      "a file's Windows security descriptor could not be captured, so a restore will refuse it "
      "unless told to allow missing ACLs",
      {{"path", key}, {"err", cause}});
}

void captureSD(execer& x, const std::string& full_path, File* f, int* count,
               std::vector<std::string>* sample) {
  if (f == nullptr || securityPlatform == nullptr) return;
  Result<Descriptor> d = securityPlatform->Describe(full_path);
  if (!d) {
    // Having no security support is not a miss, so that error leaves the count alone.
    if (!Is(d.error(), errNoSecurityPlatform)) noteACLMissing(count, sample, f->Path, d.error());
    return;
  }
  if (d->Empty()) {
    noteACLMissing(count, sample, f->Path, Error::New("the security descriptor was empty"));
    return;
  }
  const std::string hash = descriptorHash(d->SDDL);
  Result<int64_t> r = x.Exec(
      "INSERT INTO descriptors (hash, sddl) VALUES (?, ?) ON CONFLICT(hash) DO NOTHING",
      {hash, d->SDDL});
  if (!r) {
    noteACLMissing(count, sample, f->Path, r.error().Wrap("record the security descriptor"));
    return;
  }
  // Set only once the insert went through, so a row does not name a text that failed to be stored.
  f->SD = hash;
}

std::string apiPath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  // Tested first because device paths also begin with two backslashes and would otherwise get the
  // UNC prefix.
  if (isDevicePath(p)) return p;
  if (p.size() >= 240 && p[1] == ':') return "\\\\?\\" + p;
  if (p.starts_with("\\\\")) return "\\\\?\\UNC\\" + p.substr(2);
  return p;
}

}  // namespace vellbrim::dirbackup
