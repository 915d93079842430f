// Builds JSON documents for peers byte for byte as Go's encoding/json writes
// them: keys in the order given, HTML-safe escapes, shortest floats, compact
// or indented by two spaces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellbrim {

// s as a JSON string: '<', '>', '&', U+2028 and U+2029 as \u escapes, control
// bytes as \u00XX except \n, \r and \t, invalid UTF-8 as \ufffd.
std::string JsonQuote(std::string_view s);

// A float64 as Go writes it: shortest form, exponent form ("1e+21", "1e-7")
// below 1e-6 and from 1e21 on. NaN and infinities, which JSON cannot hold,
// are written as null.
std::string JsonFloat(double v);

// Streams one document. Callers pair every Begin with its End and give a Key
// before each member of an object; members left out are simply not written.
class JsonWriter {
 public:
  // indent: one member or element per line, two spaces per level, as
  // MarshalIndent with an empty prefix; empty containers stay "{}" and "[]".
  explicit JsonWriter(bool indent = false) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Float(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();

  // The member key: v, left out when v is empty (Go's omitempty).
  JsonWriter& OptString(std::string_view key, std::string_view v);
  // An array of the strings in list.
  JsonWriter& Strings(const std::vector<std::string>& list);

  // The document so far.
  const std::string& str() const { return out_; }

 private:
  void BeforeValue();
  void Open(char c);
  void Close(char c);
  void NewLine();

  bool indent_;
  bool after_key_ = false;
  std::vector<int> counts_;  // members written, per open container
  std::string out_;
};

}  // namespace vellbrim
