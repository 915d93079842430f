/*
 * Writes and splits command lines with no state between calls. JoinCommandLine passes each part
 * through QuoteArg, and SplitCommandLine walks the text once with a single index, taking the
 * program name first and then the arguments. Both count runs of backslashes, because a run has a
 * special meaning only when a quote follows it.
 */
#include "platform/cmdline.h"

namespace vellbrim::platform {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string QuoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool wrap = arg.find_first_of(" \t") != std::string_view::npos;
  if (!wrap && arg.find('"') == std::string_view::npos) return std::string(arg);
  std::string out;
  if (wrap) out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else {
      // The run is already in out, so as many again plus one doubles it and escapes the quote:
      // a\"b has one backslash, gets two more and becomes a\\\"b.
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out += c;
  }
  if (wrap) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string JoinCommandLine(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    // An empty part is written as two quotes, so out is empty only before the first part.
    if (!out.empty()) out += ' ';
    out += QuoteArg(part);
  }
  return out;
}

Result<std::vector<std::string>> SplitCommandLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  if (i == line.size()) return Fail(Error::New("command line is empty"));

  std::vector<std::string> args;
  std::string program;
  if (line[i] == '"') {
    const size_t close = line.find('"', i + 1);
    if (close == std::string_view::npos) {
      return Fail(Error::New("command line: the program name's quote is never closed"));
    }
    program = std::string(line.substr(i + 1, close - i - 1));
    i = close + 1;
  } else {
    while (i < line.size() && !isBlank(line[i])) program += line[i++];
  }
  args.push_back(std::move(program));

  while (true) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !isBlank(line[i]))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // Halving serves both parities: three backslashes leave one and a literal quote, four
        // leave two and a toggle.
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          // One quote of the pair is skipped here and the other below, so quoted stays on.
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else if (slashes > 0) {
        arg.append(slashes, '\\');
      } else {
        arg += line[i++];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace vellbrim::platform
