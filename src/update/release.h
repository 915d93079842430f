// A release offered by the manager: the offer's checks, the download, the
// length, hash and signature checks, and staging the new executable beside
// the running one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "httpc/client.h"

namespace vellbrim::update {

// The largest release accepted, in bytes.
inline constexpr int64_t MaxSize = int64_t{64} << 20;

// The release-signing public key: standard base64 of a 32-byte Ed25519 key.
// Set from the build's VELLBRIM_RELEASE_PUBLIC_KEY; empty when the build
// names none, and then every release is refused. Tests replace it while
// nothing verifies.
extern std::string PublicKey;
// The key the build carried, before any replacement. Defined alone in
// public_key.cpp, so that a test build can link a key of its own in front
// of the library's.
extern const std::string_view builtInPublicKey;

// The update offer.
struct Command {
  std::string Version;
  std::string SHA256;  // hex, any letter case
  int64_t Size = 0;
  std::string Signature;  // standard base64 of the Ed25519 signature
  std::string URL;        // a path on the manager

  // The first rule the offer breaks: "bad version %q", "bad sha256",
  // "bad size %d" or "url must be a path on the manager".
  [[nodiscard]] Error validate() const;
};

// The offer from its JSON object; keys match exactly first, then without
// letter case. Members of the wrong type are an error naming the key.
vellbrim::Result<Command> DecodeCommand(const nlohmann::json& obj);

// Fetches the release at baseURL (trailing "/" removed) + cmd.URL with the
// agent token as bearer, and returns its bytes only once Verify passed. The
// client is the caller's; nothing here bounds the time but ctx. An offer
// that fails validate sends nothing.
vellbrim::Result<std::string> Download(const Context& ctx, const httpc::Client& client,
                                       std::string_view baseURL, const std::string& token,
                                       const Command& cmd);

// Checks the length, then the SHA-256, then the Ed25519 signature under
// PublicKey.
[[nodiscard]] Error Verify(std::string_view data, const Command& cmd);

// Writes data to exe + ".new" with mode 0755, runs it with "version" for at
// most 30 s and requires it to print version exactly. Returns the staged
// path; a run that fails or reports another version removes the file.
vellbrim::Result<std::string> Stage(const Context& ctx, const std::string& exe,
                                    std::string_view data, const std::string& version);

}  // namespace vellbrim::update
