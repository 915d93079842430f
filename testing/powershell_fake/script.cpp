/*
 * Takes a script apart by its fixed layout, without running any PowerShell, and reports the place
 * where the text departs from that layout. DecodeCommand turns the encoded argument into UTF-8
 * text, and ParseScript walks that text by byte offset through variable lines, prelude, try block
 * and catch line. An offset becomes a line and character only when something fails. No state is
 * kept between calls, so FormatParseError must be given the same text that was parsed for its
 * excerpt to match the position.
 */
#include "testing/powershell_fake/script.h"

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/gotext.h"
#include "core/text.h"

namespace vellbrim::powershellfake {
namespace {

constexpr std::string_view kPreludeStart = "$ErrorActionPreference = 'Stop'\n";
constexpr std::string_view kTryLine = "try {\n";
constexpr std::string_view kTryFirst =
    "try {\n\n$ErrorActionPreference = 'Stop'\n$ProgressPreference = 'SilentlyContinue'\n";
constexpr std::string_view kCatchStart = "} catch {";
constexpr std::string_view kCatchEnd = "exit 1 }";

// ASCII letters and digits only, so an underscore ends the name and the line then fails the check
// for " = ".
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The 1-based line and character of byte offset pos in text.
std::pair<int, int> LineColumn(std::string_view text, size_t pos) {
  int line = 1;
  size_t start = 0;
  for (size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  int column = 1;
  for (std::string_view rest = text.substr(start, pos - start); !rest.empty(); ++column) {
    rest.remove_prefix(static_cast<size_t>(DecodeRune(rest).size));
  }
  return {line, column};
}

Error ErrorAt(std::string_view text, size_t pos, std::string message) {
  auto [line, column] = LineColumn(text, pos);
  return Error::Of(ParseError{line, column, std::move(message)});
}

std::string_view LineAt(std::string_view text, int line) {
  size_t start = 0;
  for (int l = 1; l < line; ++l) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  return text.substr(start, end - start);
}

// Reads "$name = '<literal>'\n" at pos; advances pos past the newline.
Result<std::pair<std::string, std::string>> ReadVariable(std::string_view text, size_t& pos) {
  // pos moves only when the whole line has been read, so a failed call leaves it at the '$'.
  size_t i = pos + 1;  // past '$'
  while (i < text.size() && IsNameChar(text[i])) ++i;
  std::string name(text.substr(pos + 1, i - pos - 1));
  if (name.empty()) return Fail(ErrorAt(text, pos, "Variable reference is not valid."));
  if (text.substr(i, 3) != " = ") {
    return Fail(ErrorAt(text, i, "Unexpected token in expression or statement."));
  }
  i += 3;
  DecodedRune open = DecodeRune(text.substr(i));
  if (open.size == 0 || !IsSingleQuote(open.rune)) {
    return Fail(ErrorAt(text, i, "You must provide a value expression following the '=' operator."));
  }
  // Kept so that an unterminated literal is reported at its opening quote; the scan itself runs
  // across newlines to the end of the text.
  const size_t literal = i;
  i += static_cast<size_t>(open.size);
  std::string value;
  for (;;) {
    DecodedRune r = DecodeRune(text.substr(i));
    if (r.size == 0) {
      return Fail(ErrorAt(text, literal, "The string is missing the terminator: '."));
    }
    i += static_cast<size_t>(r.size);
    // Any of the five quotes closes the literal, whichever one opened it. A pair keeps only its
    // second character, so 'it'’s' reads as it’s.
    if (IsSingleQuote(r.rune)) {
      DecodedRune next = DecodeRune(text.substr(i));
      if (next.size == 0 || !IsSingleQuote(next.rune)) break;
      // Two quotes in a row stand for the second one.
      value.append(text.substr(i, static_cast<size_t>(next.size)));
      i += static_cast<size_t>(next.size);
      continue;
    }
    value.append(text.substr(i - static_cast<size_t>(r.size), static_cast<size_t>(r.size)));
  }
  if (i >= text.size() || text[i] != '\n') {
    return Fail(ErrorAt(text, i, "Unexpected token in expression or statement."));
  }
  pos = i + 1;
  return std::pair{std::move(name), std::move(value)};
}

}  // namespace

bool IsSingleQuote(char32_t r) { return r == U'\'' || (r >= 0x2018 && r <= 0x201B); }

std::string ParseError::Text() const {
  return fmt::format("At line:{} char:{}: {}", line, column, message);
}

Result<std::string> DecodeCommand(std::string_view b64) {
  auto bytes = Base64Decode(b64);
  if (!bytes) return Fail(bytes.error().Wrap("decode -EncodedCommand"));
  if (bytes->size() % 2 != 0) {
    return Fail(Error::New("decode -EncodedCommand: odd number of UTF-16 bytes"));
  }
  return Utf16LEToUtf8(*bytes);
}

Result<Script> ParseScript(std::string_view text) {
  Script s;
  if (text.starts_with('#')) {
    // A bare script, run as it stands: its first line names it.
    size_t nl = text.find('\n');
    // The name starts at offset 1, so its length is one less than the newline's offset: "#Op\n"
    // has the newline at 3 and gives two characters. npos is passed on unchanged and takes the
    // whole rest.
    s.op = std::string(TrimSpace(text.substr(1, nl == std::string_view::npos ? nl : nl - 1)));
    s.body = std::string(text);
    s.statement_line = 2;
    if (s.op.empty()) return Fail(ErrorAt(text, 0, "The script does not begin with a comment naming it."));
    return s;
  }
  size_t pos = 0;
  // The prelude also begins with '$', so it has to be ruled out before a line is read as a
  // variable.
  while (pos < text.size() && text[pos] == '$' && !text.substr(pos).starts_with(kPreludeStart)) {
    const size_t at = pos;
    auto var = ReadVariable(text, pos);
    if (!var) return Fail(var.error());
    // Strict byte order refuses a repeated name as well as a misplaced one, and puts upper case
    // before lower case.
    if (!s.vars.empty() && !(s.vars.back().first < var->first)) {
      return Fail(ErrorAt(text, at, fmt::format("Variable {} is out of order after {}.", var->first,
                                                 s.vars.back().first)));
    }
    s.vars.push_back(std::move(*var));
  }
  size_t body_start = 0;
  if (text.substr(pos).starts_with(kTryFirst)) {
    // The layout whose try block holds the preferences.
    body_start = pos + kTryFirst.size();
  } else {
    if (pos >= text.size() || text[pos] != '\n') {
      return Fail(ErrorAt(text, pos, "Expected an empty line before the prelude."));
    }
    ++pos;
    if (!text.substr(pos).starts_with(kPreludeStart)) {
      return Fail(ErrorAt(text, pos, "The prelude does not set $ErrorActionPreference to 'Stop'."));
    }
    size_t try_at = text.find(std::string("\n") + std::string(kTryLine), pos);
    if (try_at == std::string_view::npos) {
      return Fail(ErrorAt(text, text.size(), "Missing the try block after the prelude."));
    }
    body_start = try_at + 1 + kTryLine.size();
  }
  if (!text.ends_with('\n')) {
    return Fail(ErrorAt(text, text.size(), "The script does not end with a new line."));
  }
  // Starting at size - 2 steps over the final newline, so this finds the one before the last line.
  size_t last = text.rfind('\n', text.size() - 2);
  // An empty body gets past this test and is refused further down for want of a naming comment.
  if (last == std::string_view::npos || last + 1 < body_start) {
    return Fail(ErrorAt(text, text.size(), "Missing closing '}' in statement block."));
  }
  std::string_view catch_line = text.substr(last + 1, text.size() - last - 2);
  if (!catch_line.starts_with(kCatchStart) || !catch_line.ends_with(kCatchEnd)) {
    return Fail(ErrorAt(text, last + 1, "The Try statement is missing its Catch or Finally block."));
  }
  s.body = std::string(text.substr(body_start, last - body_start));

  // The operation: the first comment line of the body.
  size_t line_start = body_start;
  int line = LineColumn(text, body_start).first;
  bool found = false;
  while (line_start < last) {
    size_t nl = text.find('\n', line_start);
    std::string_view l = TrimSpace(text.substr(line_start, nl - line_start));
    if (!found && l.starts_with('#')) {
      s.op = std::string(TrimSpace(l.substr(1)));
      s.statement_line = line;
      found = true;
    } else if (found && !l.empty() && !l.starts_with('#')) {
      s.statement_line = line;
      break;
    } else if (!found && !l.empty()) {
      break;
    }
    line_start = nl + 1;
    ++line;
  }
  if (!found || s.op.empty()) {
    return Fail(ErrorAt(text, body_start, "The script body does not begin with a comment naming "
                                          "its operation."));
  }
  return s;
}

std::string PositionMessage(std::string_view text, int line, int column, int length) {
  std::string_view l = LineAt(text, line);
  while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.remove_suffix(1);
  // The padding is column - 1 blanks, so column 5 puts the marker under the fifth character. Both
  // counts are clamped before the cast, as a negative one would become a huge size.
  return fmt::format("At line:{} char:{}\n+ {}\n+ {}{}", line, column, l,
                     std::string(static_cast<size_t>(std::max(column - 1, 0)), ' '),
                     std::string(static_cast<size_t>(std::max(length, 1)), '~'));
}

std::string FormatParseError(std::string_view text, const ParseError& e) {
  return fmt::format(
      "{}\n{}\n    + CategoryInfo          : ParserError: (:) [], ParentContainsErrorRecordException\n"
      "    + FullyQualifiedErrorId : ParseError\n",
      PositionMessage(text, e.line, e.column, 1), e.message);
}

}  // namespace vellbrim::powershellfake
