/*
 * Seals share passwords into base64 text, opens them again, and decides what becomes of a stored
 * one when its destination is edited. CarrySecret does no sealing itself: its flag tells the
 * caller whether the text still has to pass through ProtectSecret. An empty text means no password
 * throughout and never reaches the data protection calls.
 */
#include "local/secret.h"

#include "core/encoding.h"
#include "core/gotext.h"
#include "core/text.h"
#include "platform/dataprotect.h"
#include "platform/unicode.h"

namespace vellbrim::local {
Result<std::string> ProtectSecret(std::string_view password) {
  if (password.empty()) return std::string();
  auto sealed = platform::ProtectData(password);
  if (!sealed) return Fail(Errorf("DPAPI protect failed: {}", sealed.error()));
  return Base64Encode(*sealed);
}

Result<std::string> UnprotectSecret(std::string_view stored) {
  if (stored.empty()) return std::string();
  auto raw = Base64Decode(stored);
  if (!raw) return Fail(raw.error().Wrap("stored share secret is not valid base64"));
  // Text that decodes to no bytes counts as an empty password, not as a failed unseal.
  if (raw->empty()) return std::string();
  auto plain = platform::UnprotectData(*raw);
  if (!plain) {
    return Fail(Errorf("DPAPI unprotect failed (was this config copied from another machine?): {}",
                       plain.error()));
  }
  return std::move(*plain);
}

Result<CarriedSecret> CarrySecret(std::string_view name, std::string_view prev_root,
                                  std::string_view prev_username, std::string_view prev_secret,
                                  std::string_view new_root, std::string_view new_username,
                                  bool supplied, std::string_view supplied_password) {
  if (supplied) {
    // Trimming only decides whether the password is blank; " pw " is kept with its spaces.
    if (!TrimSpace(supplied_password).empty()) {
      return CarriedSecret{std::string(supplied_password), true};
    }
    return CarriedSecret{};
  }
  if (!platform::EqualFold(prev_root, new_root)) return CarriedSecret{};
  // Compared before the test for an empty new name, so a destination that had no login before and
  // has none now keeps its secret.
  if (platform::EqualFold(prev_username, new_username)) {
    return CarriedSecret{std::string(prev_secret), false};
  }
  if (new_username.empty()) return CarriedSecret{};
  return Fail(
      Errorf("{}: the login changed from {} to {} but no password was sent; send the new account's "
             "password",
             name, Quote(prev_username), Quote(new_username)));
}

}  // namespace vellbrim::local
