/*
 * Builds JSON text by appending to out_, compact or indented. counts_ holds one member count for
 * each open container, innermost last, and after_key_ says that the next value completes a pair.
 * Keys, values and opening brackets all pass through BeforeValue, which uses this state to place
 * commas and line breaks, so callers only have to make their calls in document order.
 */
#include "core/json_writer.h"

#include <cmath>

#include "core/gotext.h"

namespace vellbrim {

std::string JsonQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    // Size 1 marks an invalid byte. A real U+FFFD has size 3 and is copied as it is.
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // These two separators are legal in JSON strings but ended a line in older JavaScript.
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, static_cast<size_t>(d.size)));
    }
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  out += '"';
  return out;
}

std::string JsonFloat(double v) {
  // JSON has no text for NaN or the infinities.
  if (std::isnan(v) || std::isinf(v)) return "null";
  double abs = std::fabs(v);
  // Zero is excluded because it is below 1e-6 and would otherwise be written "0e+00".
  bool exp_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  std::string s = FormatFloat(v, exp_form ? 'e' : 'f');
  // "e-07" becomes "e-7"; positive exponents keep their two digits.
  size_t n = s.size();
  // Matches two-digit negative exponents with a leading zero only: "1e-07" loses the zero, "1e-10"
  // and "1e+21" stay.
  if (exp_form && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    s.erase(n - 2, 1);
  }
  return s;
}

void JsonWriter::NewLine() {
  out_ += '\n';
  out_.append(counts_.size() * 2, ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    // The key has already been counted and separated, so its value follows with neither comma nor
    // line break.
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  // Tests the count before raising it: the first member gets no comma, later ones do.
  if (counts_.back()++ > 0) out_ += ',';
  if (indent_) NewLine();
}

void JsonWriter::Open(char c) {
  // Must run before the push, so that the new container is counted as a member of its parent and
  // not of itself.
  BeforeValue();
  out_ += c;
  counts_.push_back(0);
}

void JsonWriter::Close(char c) {
  if (counts_.empty()) return;
  bool had_members = counts_.back() > 0;
  // Popped before NewLine, which indents by depth, so the closing bracket lines up with the
  // parent's members. An empty container skips the break and stays "{}" or "[]".
  counts_.pop_back();
  if (indent_ && had_members) NewLine();
  out_ += c;
}

JsonWriter& JsonWriter::BeginObject() {
  Open('{');
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  Close('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Open('[');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  Close(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  out_ += JsonQuote(key);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  BeforeValue();
  out_ += JsonQuote(v);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Float(double v) {
  BeforeValue();
  out_ += JsonFloat(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::OptString(std::string_view key, std::string_view v) {
  // An empty value drops the whole pair, key included.
  if (!v.empty()) Key(key).String(v);
  return *this;
}

JsonWriter& JsonWriter::Strings(const std::vector<std::string>& list) {
  BeginArray();
  for (const std::string& s : list) String(s);
  return EndArray();
}

}  // namespace vellbrim
