/*
 * Parses JSON text and reads typed values from it, turning the library's exceptions into Error
 * results. ParseJson cleans the text, parses it and rebuilds the error message with its own
 * position. The JsonString family converts one value with a kind and range check. Each ReadMember
 * overload picks the converter for the type of its output and goes through ReadInto, which looks
 * the member up with FindMember and assigns only after a successful conversion.
 */
#include "core/json_read.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>

#include "core/encoding.h"
#include "core/gotext.h"

namespace vellbrim {

namespace {

// The library's message without its "[json.exception...] " tag, its own
// position and the text it last read, which may hold a secret.
std::string SyntaxDetail(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    size_t tag_end = what.find("] ");
    if (tag_end != std::string_view::npos) what.remove_prefix(tag_end + 2);
  }
  // Cuts through the first ": ", which ends the library's own line and column; ParseJson puts a
  // character-based position in front instead.
  if (what.starts_with("parse error")) {
    size_t colon = what.find(": ");
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  std::string out(what);
  size_t last_read = out.find("; last read: ");
  if (last_read != std::string::npos) {
    // The search runs from the end, because the text last read may itself contain "; expected ".
    // For example "invalid literal; last read: '{b'; expected string literal" becomes "invalid
    // literal; expected string literal". Without such a clause everything from the cut on goes.
    size_t expected = out.rfind("; expected ");
    out.erase(last_read, expected != std::string::npos && expected > last_read
                             ? expected - last_read
                             : std::string::npos);
  }
  return out;
}

// "line L, column C" of the character at offset in text, both from 1.
std::string Position(std::string_view text, size_t offset) {
  // An error at the end of input may point past the last byte; clamping makes it the position just
  // after the text.
  offset = std::min(offset, text.size());
  size_t line = 1, column = 1;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and add no column, so a two-byte ü
  // counts once.
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text) {
  std::string scrubbed = ScrubUTF8(text);
  try {
    return nlohmann::json::parse(scrubbed);
  } catch (const nlohmann::json::parse_error& e) {
    // byte counts from 1 and names the character the parser stopped at.
    size_t at = e.byte > 0 ? e.byte - 1 : 0;
    // The position is counted in the scrubbed copy, not in text: the parser's offset refers to
    // that copy, where one invalid byte has grown into the three of U+FFFD.
    return Fail(Errorf("{}: {}", Position(scrubbed, at), SyntaxDetail(e.what())));
  } catch (const std::exception& e) {
    // Other exceptions carry no byte offset, so the message stands without a position.
    return Fail(Error::New(SyntaxDetail(e.what())));
  }
}

// Compares rune by rune, since equal names may differ in byte length: "k" is one byte, the Kelvin
// sign that folds to it is three. Invalid bytes all decode to kRuneError and so equal one another
// and a real U+FFFD.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune ra = DecodeRune(a);
    DecodedRune rb = DecodeRune(b);
    a.remove_prefix(static_cast<size_t>(ra.size));
    b.remove_prefix(static_cast<size_t>(rb.size));
    if (ra.rune == rb.rune) continue;
    // This fold maps one code point to one, so "ß" never matches "ss".
    if (u_foldCase(static_cast<UChar32>(ra.rune), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  return a.empty() && b.empty();
}

// The pointer refers into obj and must not outlive it or a change to that member. If several names
// match only by folding, the first in the object's key order wins: with "Name" and "name" present,
// "NAME" finds "Name".
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto m = obj.begin(); m != obj.end(); ++m) {
    if (EqualFold(m.key(), key)) return &*m;
  }
  return nullptr;
}

namespace {

// Only numbers show their value; a string is named by kind alone, so its content stays out of
// error messages.
std::string KindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number " + v.dump();
    default: return "value";
  }
}

std::unexpected<Error> Mismatch(const nlohmann::json& v, std::string_view want) {
  return Fail(Errorf("json: cannot read {} as {}", KindOf(v), want));
}

template <class T>
Error ReadInto(const nlohmann::json& obj, std::string_view key, T& out,
               Result<T> (*read)(const nlohmann::json&)) {
  const nlohmann::json* m = FindMember(obj, key);
  if (m == nullptr || m->is_null()) return {};
  Result<T> v = read(*m);
  if (!v) return v.error().Wrapf("read member {}", Quote(key));
  // Reached only after a successful read, so on an error out keeps its old value.
  out = *std::move(v);
  return {};
}

}  // namespace

Result<std::string> JsonString(const nlohmann::json& v) {
  if (!v.is_string()) return Mismatch(v, "string");
  return v.get_ref<const std::string&>();
}

Result<int64_t> JsonInt(const nlohmann::json& v) {
  // The library's integer test is true for unsigned numbers too, hence the second condition.
  // Parsed text stores 5 as unsigned and -5 as signed, so ordinary positive numbers take the
  // branch below with its range check.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(Errorf("json: number {} out of range for int64", u));
    }
    return static_cast<int64_t>(u);
  }
  return Mismatch(v, "int64");
}

Result<uint64_t> JsonUint(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Only signed integers get here, for example from a value built in code; 5 is accepted and -5 is
  // refused.
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0) return Fail(Errorf("json: number {} out of range for uint64", i));
    return static_cast<uint64_t>(i);
  }
  return Mismatch(v, "uint64");
}

Result<bool> JsonBool(const nlohmann::json& v) {
  if (!v.is_boolean()) return Mismatch(v, "bool");
  return v.get<bool>();
}

// Integers are accepted as well; beyond 2^53 they may be rounded to the nearest double.
Result<double> JsonNumber(const nlohmann::json& v) {
  if (!v.is_number()) return Mismatch(v, "float64");
  return v.get<double>();
}

Error ReadMember(const nlohmann::json& obj, std::string_view key, std::string& out) {
  return ReadInto<std::string>(obj, key, out, &JsonString);
}

Error ReadMember(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  return ReadInto<int64_t>(obj, key, out, &JsonInt);
}

Error ReadMember(const nlohmann::json& obj, std::string_view key, uint64_t& out) {
  return ReadInto<uint64_t>(obj, key, out, &JsonUint);
}

Error ReadMember(const nlohmann::json& obj, std::string_view key, bool& out) {
  return ReadInto<bool>(obj, key, out, &JsonBool);
}

Error ReadMember(const nlohmann::json& obj, std::string_view key, double& out) {
  return ReadInto<double>(obj, key, out, &JsonNumber);
}

}  // namespace vellbrim
