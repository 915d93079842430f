/*
 * Makes Ed25519 keys and signed release files for tests by running openssl and sha256sum. The
 * functions pass data through files in the test's temporary directory, and MakeSigningKey must run
 * first, since SignRelease signs with the private key file it leaves there.
 */
#include "testing/manager_fake/signing.h"

#include <chrono>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/encoding.h"
#include "platform/process.h"

namespace vellbrim::managerfake {

std::string RunTool(const std::string& program, std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.program = program;
  o.args = std::move(args);
  o.timeout = std::chrono::seconds(20);
  auto r = platform::RunProcess(Context::Background(), o);
  EXPECT_TRUE(r.has_value()) << program;
  // EXPECT does not stop the test, so a tool that could not run yields an empty string here.
  if (!r) return "";
  EXPECT_FALSE(r->RunError()) << program << ": " << r->err;
  return r->out;
}

SigningKey MakeSigningKey(const testsupport::TempDir& dir, const std::string& name) {
  SigningKey k{dir / (name + ".pem"), ""};
  RunTool("openssl", {"genpkey", "-algorithm", "ed25519", "-out", k.pem});
  const std::string der = dir / (name + ".der");
  RunTool("openssl", {"pkey", "-in", k.pem, "-pubout", "-outform", "DER", "-out", der});
  // For Ed25519 this file is 44 bytes, so the key starts at 44 - 32 = 12. A shorter read than 32
  // bytes leaves public_b64 empty.
  std::string raw = testsupport::ReadText(der);
  // The DER form ends with the raw 32-byte key.
  if (raw.size() >= 32) k.public_b64 = Base64Encode(std::string_view(raw).substr(raw.size() - 32));
  return k;
}

SignedRelease SignRelease(const testsupport::TempDir& dir, const SigningKey& key,
                          const std::string& name, const std::string& bytes) {
  const std::string file = dir.Write("release-" + name, bytes);
  const std::string sig = dir / ("release-" + name + ".sig");
  // Ed25519 signs the message itself, so -rawin passes the file unhashed.
  RunTool("openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", key.pem, "-in", file, "-out", sig});
  // The output starts with 64 hex digits, followed by the file name, which is cut off.
  return {.sha256 = RunTool("sha256sum", {file}).substr(0, 64),
          .signature = Base64Encode(testsupport::ReadText(sig))};
}

}  // namespace vellbrim::managerfake
