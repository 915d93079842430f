// Release signing for update tests: an Ed25519 key made by openssl, and a
// release file signed by openssl and hashed by sha256sum, as the manager's
// release pipeline would sign it.
#pragma once

#include <string>
#include <vector>

#include "testing/support/temp_dir.h"

namespace vellbrim::managerfake {

// Runs a tool nobody here wrote for at most 20 s and returns its standard
// output; a start or run that fails fails the test.
std::string RunTool(const std::string& program, std::vector<std::string> args);

struct SigningKey {
  std::string pem;
  std::string public_b64;  // the raw 32-byte public key in standard base64
};

// Files are kept in dir under name.
SigningKey MakeSigningKey(const testsupport::TempDir& dir, const std::string& name);

struct SignedRelease {
  std::string sha256;     // lower-case hex
  std::string signature;  // standard base64
};

SignedRelease SignRelease(const testsupport::TempDir& dir, const SigningKey& key,
                          const std::string& name, const std::string& bytes);

}  // namespace vellbrim::managerfake
