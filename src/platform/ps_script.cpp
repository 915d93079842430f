#include "platform/ps_script.h"

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/gotext.h"

namespace vellbrim::platform {
namespace {

constexpr std::string_view kCatchLine =
    "} catch { [Console]::Error.WriteLine($_.Exception.Message + ' @ ' + "
    "$_.InvocationInfo.PositionMessage); exit 1 }";

constexpr size_t kExcerptChars = 500;

}  // namespace

std::string psScriptText(const PSVars& vars, std::string_view prelude, std::string_view body) {
  std::string text;
  for (const auto& [name, value] : vars) text += fmt::format("${} = {}\n", name, psQuote(value));
  text += prelude;
  text += "try {\n";
  text += body;
  text += "\n";
  text += kCatchLine;
  text += "\n";
  return text;
}

std::vector<std::string> psArgs(std::string_view script) {
  return {"-NoProfile",   "-NonInteractive", "-ExecutionPolicy", "Bypass",
          "-OutputFormat", "Text",           "-EncodedCommand",  Base64Encode(Utf8ToUtf16LE(script))};
}

std::string psExcerpt(std::string_view output) {
  std::string out;
  for (size_t i = 0; i < kExcerptChars && !output.empty(); ++i) {
    DecodedRune r = DecodeRune(output);
    AppendUtf8(out, r.rune);
    output.remove_prefix(static_cast<size_t>(r.size));
  }
  return out;
}

}  // namespace vellbrim::platform
