// Reading a script the way PowerShell does for the parts the runner writes:
// the -EncodedCommand text, the variable lines with their single-quoted
// literals, the prelude, the try block with the caller's body and the catch
// line. Anything else is refused with the position PowerShell would name.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vellbrim::powershellfake {

// The characters that open and close a single-quoted literal: the
// apostrophe and the four typographic single quotes U+2018 to U+201B.
bool IsSingleQuote(char32_t r);

// A parse failure at a 1-based line and character of the script text.
struct ParseError {
  int line = 1;
  int column = 1;
  std::string message;
  std::string Text() const;
};

struct Script {
  // Name and value of each variable line, in the order written.
  std::vector<std::pair<std::string, std::string>> vars;
  // The text between the "try {" line and the catch line.
  std::string body;
  // The body's first comment line without "#" and surrounding blanks.
  std::string op;
  // 1-based line of the body's first statement (its comment line when it
  // has none), where a thrown error is placed.
  int statement_line = 1;
};

// The script text of an -EncodedCommand value: strict base64 of UTF-16LE.
Result<std::string> DecodeCommand(std::string_view b64);

// The script's parts, or an error carrying a ParseError.
Result<Script> ParseScript(std::string_view text);

// PowerShell's excerpt of a position: "At line:N char:M", then "+ " and the
// line, then "+ " and a marker under the place; length is the number of
// characters marked (at least one).
std::string PositionMessage(std::string_view text, int line, int column, int length);

// The console text of a parse failure of text, as PowerShell prints it.
std::string FormatParseError(std::string_view text, const ParseError& e);

}  // namespace vellbrim::powershellfake
