/*
 * Reduces a path to its drive and words snapshot failures so that the volume is named once.
 * CouldNotSnapshot gets its label from snapshotLabel, which falls back from VolumeRoot's drive to
 * the trimmed path, and has withoutRepeatedVolume cut that label from the failure's Op through
 * opStage. The functions share no state.
 */
#include "vss/wording.h"

#include <fmt/format.h>

#include "core/text.h"
#include "vss/errors.h"
#include "vss/runner.h"

namespace vellbrim::vss {
namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  if (suffix.size() > s.size()) return false;
  std::string_view tail = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    if (AsciiLower(tail[i]) != AsciiLower(suffix[i])) return false;
  }
  return true;
}

}  // namespace

bool isDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

Result<std::string> VolumeRoot(std::string_view path) {
  std::string s(TrimSpace(path));
  for (char& c : s) {
    // With one kind of slash, the single "//" test below also catches "\\server" and mixed forms
    // such as "\/x".
    if (c == '\\') c = '/';
  }
  if (s.empty()) return Fail(Error::WithCause(fmt::format("{}: no path given", ErrNotLocalVolume), ErrNotLocalVolume));
  if (s.starts_with("//")) {
    return Fail(Error::WithCause(fmt::format("{}: {} is a share", ErrNotLocalVolume, path), ErrNotLocalVolume));
  }
  // Only the first two characters decide, so "c:data" gives "C:" just as "c:\data" does.
  if (s.size() >= 2 && s[1] == ':' && isDriveLetter(s[0])) {
    char letter = s[0] >= 'a' ? static_cast<char>(s[0] - 'a' + 'A') : s[0];
    return std::string{letter, ':'};
  }
  return Fail(Error::WithCause(fmt::format("{}: {} has no drive letter", ErrNotLocalVolume, path),
                               ErrNotLocalVolume));
}

Result<std::string> VolumeOf(std::string_view path) { return VolumeRoot(path); }

std::string snapshotLabel(std::string_view path) {
  std::string_view p = TrimSpace(path);
  if (Result<std::string> root = VolumeRoot(p)) return *root;
  if (!p.empty()) return std::string(p);
  return "an unnamed volume";
}

std::string opStage(std::string_view op, std::string_view label) {
  op = TrimSpace(op);
  label = TrimSpace(label);
  if (op.empty() || label.empty()) return std::string(op);
  // " of " has to come first: " C:" also ends "create shadow of C:" and would leave "create shadow
  // of".
  for (std::string_view sep : {" of ", " "}) {
    std::string suffix = std::string(sep) + std::string(label);
    if (suffix.size() < op.size() && EndsWithFold(op, suffix)) {
      std::string_view stage = TrimSpace(op.substr(0, op.size() - suffix.size()));
      if (!stage.empty()) return std::string(stage);
    }
  }
  return std::string(op);
}

Error withoutRepeatedVolume(const Error& err, std::string_view label) {
  const PSFailure* f = As<PSFailure>(err);
  if (f == nullptr) return err;
  std::string stage = opStage(f->Op, label);
  // An unchanged stage hands back err itself, with whatever wraps its PSFailure.
  if (stage == f->Op) return err;
  PSFailure shorter = *f;
  shorter.Op = std::move(stage);
  return Error::Of(std::move(shorter));
}

Error CouldNotSnapshot(std::string_view volume, const Error& err) {
  std::string label = snapshotLabel(volume);
  if (!err) return Errorf("could not snapshot {}", label);
  Error inner = withoutRepeatedVolume(err, label);
  // inner serves as both text and cause, so Is still finds the sentinel behind the message.
  return Error::WithCause(fmt::format("could not snapshot {} - {}", label, inner), inner);
}

}  // namespace vellbrim::vss
