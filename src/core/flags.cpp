/*
 * Parses command-line flags in Go's style into variables that the caller or the FlagSet owns. The
 * typed definers store the default, wrap the variable in a FlagValue and meet in Define, which
 * files an Entry under the flag's name in formal_. Parse then calls ParseOne until it returns
 * false; ParseOne looks up the entry, hands the text to its FlagValue and notes the flag in
 * actual_. What is left after the last flag goes to args_. A bad argument is printed with the
 * usage text and also returned as an Error.
 */
#include "core/flags.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "core/gotext.h"

namespace vellbrim {
namespace {

// These texts reach the user as the tail of ParseOne's messages, as in: invalid value "x" for flag
// -n: parse error.
const Error kParseError = Error::New("parse error");
const Error kRangeError = Error::New("value out of range");

// Sets the ASCII case bit. Only letters land in a to z, so range checks on the result are exact,
// but other characters may change: '_' becomes 0x7f, so compare those before the call.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores only between digits (a base prefix counts as a digit).
bool UnderscoreOK(std::string_view s) {
  // Class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. "1_000" and "0x_1f" pass; "_1", "1__0", "1_.5" and "1_"
  // fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned number in Go literal syntax: decimal, 0x, 0o, 0b or a leading 0
// for octal, with digit-separating underscores.
Result<uint64_t> ParseUnsigned(std::string_view s, uint64_t max) {
  if (s.empty()) return Fail(kParseError);
  // Kept whole because UnderscoreOK needs the base prefix, which is cut from s below.
  const std::string_view s0 = s;
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" falls through to octal, where
    // 'x' counts as digit 33 and is refused.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // "017" gives 15 and "08" is a parse error. For a plain "0" nothing is left to loop over,
      // and n stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  bool overflow = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      // Skipped here whatever its place; the placement is checked once after the loop.
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return Fail(kParseError);
    }
    if (d >= base) return Fail(kParseError);
    // Keeps scanning after an overflow, so a malformed character further on is still reported as a
    // parse error and not as out of range.
    if (overflow) continue;
    // Tests n * base + d > max without computing it, as that could wrap. With max 2147483647, base
    // 10 and n 214748364, digit 7 passes (2147483640 / 10 is 214748364) and digit 8 overflows
    // (2147483639 / 10 is 214748363).
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !UnderscoreOK(s0)) return Fail(kParseError);
  if (overflow) return Fail(kRangeError);
  return n;
}

Result<int64_t> ParseSigned(std::string_view s, int64_t min, int64_t max) {
  if (s.empty()) return Fail(kParseError);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The size of min is one more than max, and negating min itself would overflow, so it is built
  // in two steps: for a 32-bit int, -(min + 1) is 2147483647, plus 1 is 2147483648.
  uint64_t limit = neg ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  Result<uint64_t> u = ParseUnsigned(s, limit);
  if (!u) return Fail(u.error());
  // Negates in unsigned arithmetic, where even the size of the lowest int64_t is well defined, and
  // converts afterwards.
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

bool IsDigitIn(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
}

// Go float syntax: decimal or hexadecimal (with a 'p' exponent), "inf",
// "infinity" or "nan" in any case, with an optional sign.
Result<double> ParseFloat64(std::string_view s) {
  // Checks the shape by hand first, since strtod alone takes forms that are refused here, such as
  // leading spaces or a hexadecimal number without an exponent. strtod then computes the value
  // from the text without underscores.
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  std::string lower;
  for (char c : body) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool special = lower == "inf" || lower == "infinity" || lower == "nan";
  // A size difference means a sign was cut off: "-inf" is accepted, "-nan" is not.
  if (special && lower == "nan" && body.size() != s.size()) return Fail(kParseError);
  if (!special) {
    bool hex = lower.size() > 2 && lower[0] == '0' && lower[1] == 'x';
    size_t i = hex ? 2 : 0;
    int digits = 0;
    bool underscores = false;
    bool dot = false;
    for (; i < lower.size(); i++) {
      char c = lower[i];
      if (c == '_') {
        underscores = true;
      } else if (c == '.' && !dot) {
        dot = true;
      } else if (IsDigitIn(c, hex)) {
        digits++;
      } else {
        break;
      }
    }
    // Catches the empty string, a lone sign and a lone dot.
    if (digits == 0) return Fail(kParseError);
    // The part of s before the exponent, sign included; lower has the length of body, so the tails
    // match. For "-1_0e5", i is 3 and lower has 5 characters, so 2 of the 6 in s are cut and
    // "-1_0" is checked.
    if (underscores && !UnderscoreOK(s.substr(0, s.size() - (lower.size() - i)))) {
      return Fail(kParseError);
    }
    char exp_char = hex ? 'p' : 'e';
    if (i < lower.size() && lower[i] == exp_char) {
      i++;
      if (i < lower.size() && (lower[i] == '+' || lower[i] == '-')) i++;
      size_t start = i;
      while (i < lower.size() && (IsDigitIn(lower[i], false) || lower[i] == '_')) i++;
      if (i == start) return Fail(kParseError);
    } else if (hex) {
      return Fail(kParseError);
    }
    if (i != lower.size()) return Fail(kParseError);
  }
  std::string clean;
  for (char c : s) {
    if (c != '_') clean += c;
  }
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return Fail(kParseError);
  // An infinity that was not spelled out means the number was too large for a double, as with
  // "1e999".
  if (!special && std::isinf(v)) return Fail(kRangeError);
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(kParseError);
}

// Like the other value classes below, writes through a pointer it does not own, so the target must
// outlive it. The others assign only after a successful parse, so bad text leaves the old value;
// here any text is accepted.
class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Error Set(std::string_view s) override {
    *p_ = std::string(s);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string_view TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Error Set(std::string_view s) override {
    Result<bool> v = ParseBool(s);
    if (!v) return v.error();
    *p_ = *v;
    return {};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  // Tells ParseOne not to take the next argument as this flag's value.
  bool IsBoolFlag() const override { return true; }
  // No type word, so the help for a one-letter switch fits on one line.
  std::string_view TypeName() const override { return ""; }
  std::string ZeroString() const override { return "false"; }

 private:
  bool* p_;
};

template <class T>
class IntValue : public FlagValue {
 public:
  explicit IntValue(T* p) : p_(p) {}
  Error Set(std::string_view s) override {
    // The bounds of T go into the parser, so the cast below cannot lose bits.
    Result<int64_t> v =
        ParseSigned(s, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!v) return v.error();
    *p_ = static_cast<T>(*v);
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string_view TypeName() const override { return "int"; }
  std::string ZeroString() const override { return "0"; }

 private:
  T* p_;
};

class Uint64Value : public FlagValue {
 public:
  explicit Uint64Value(uint64_t* p) : p_(p) {}
  Error Set(std::string_view s) override {
    Result<uint64_t> v = ParseUnsigned(s, std::numeric_limits<uint64_t>::max());
    if (!v) return v.error();
    *p_ = *v;
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string_view TypeName() const override { return "uint"; }
  std::string ZeroString() const override { return "0"; }

 private:
  uint64_t* p_;
};

class Float64Value : public FlagValue {
 public:
  explicit Float64Value(double* p) : p_(p) {}
  Error Set(std::string_view s) override {
    Result<double> v = ParseFloat64(s);
    if (!v) return v.error();
    *p_ = *v;
    return {};
  }
  std::string String() const override { return FormatFloat(*p_, 'g'); }
  std::string_view TypeName() const override { return "float"; }
  std::string ZeroString() const override { return "0"; }

 private:
  double* p_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  Error Set(std::string_view s) override {
    Result<Duration> v = ParseDuration(s);
    // Replaces ParseDuration's own error, so the user sees the same short text as for other
    // malformed values.
    if (!v) return kParseError;
    *p_ = *v;
    return {};
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string_view TypeName() const override { return "duration"; }
  std::string ZeroString() const override { return "0s"; }

 private:
  Duration* p_;
};

}  // namespace

// Allocated on its own, so the address of flag holds while the entry lives; actual_ and Lookup
// hand out pointers to it.
struct FlagSet::Entry {
  std::unique_ptr<FlagValue> owned;  // null for flags of the caller's own kind
  Flag flag;
};

// Takes the value's name from a backquoted word in the usage text and drops the quotes: "read
// `file` first" gives "file" and "read file first". Without a closing backquote the text stays as
// it is and the type word serves as the name.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  size_t first = usage.find('`');
  if (first != std::string::npos) {
    size_t second = usage.find('`', first + 1);
    if (second != std::string::npos) {
      std::string name = usage.substr(first + 1, second - first - 1);
      return {name, usage.substr(0, first) + name + usage.substr(second + 1)};
    }
  }
  return {std::string(flag.value->TypeName()), usage};
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

// Defaulted after Entry is defined, as unique_ptr can delete only a complete type.
FlagSet::~FlagSet() = default;

void FlagSet::Define(std::unique_ptr<FlagValue> owned, FlagValue* value, std::string name,
                     std::string usage) {
  if (formal_.contains(name)) {
    // A programming error, as in any flag package: the set cannot work.
    Output() << (name_.empty() ? "" : name_ + " ") << "flag redefined: " << name << "\n";
    std::abort();
  }
  auto e = std::make_unique<Entry>();
  e->owned = std::move(owned);
  // Records the variable's current text as the default, so the variable must hold its default
  // before Define runs. The name is copied here because the next line moves it into the key.
  e->flag = Flag{name, std::move(usage), value, value->String()};
  formal_.emplace(std::move(name), std::move(e));
}

// The caller keeps ownership of value, which must stay alive as long as the set may use it.
void FlagSet::Var(FlagValue* value, std::string name, std::string usage) {
  Define(nullptr, value, std::move(name), std::move(usage));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = std::move(def);
  auto v = std::make_unique<StringValue>(p);
  // Taken before the call: the order in which arguments are evaluated is not fixed, so v.get()
  // beside std::move(v) could yield null. The definers below do the same.
  FlagValue* raw = v.get();
  Define(std::move(v), raw, std::move(name), std::move(usage));
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  auto v = std::make_unique<BoolValue>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, std::move(name), std::move(usage));
}

void FlagSet::IntVar(int* p, std::string name, int def, std::string usage) {
  *p = def;
  auto v = std::make_unique<IntValue<int>>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, std::move(name), std::move(usage));
}

void FlagSet::Int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  auto v = std::make_unique<IntValue<int64_t>>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, std::move(name), std::move(usage));
}

void FlagSet::Uint64Var(uint64_t* p, std::string name, uint64_t def, std::string usage) {
  *p = def;
  auto v = std::make_unique<Uint64Value>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, std::move(name), std::move(usage));
}

void FlagSet::Float64Var(double* p, std::string name, double def, std::string usage) {
  *p = def;
  auto v = std::make_unique<Float64Value>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, std::move(name), std::move(usage));
}

void FlagSet::DurationVar(Duration* p, std::string name, Duration def, std::string usage) {
  *p = def;
  auto v = std::make_unique<DurationValue>(p);
  FlagValue* raw = v.get();
  Define(std::move(v), raw, std::move(name), std::move(usage));
}

// Makes a variable for the definers that return a pointer. storage_ shares its ownership, so the
// caller must not delete the pointer or use it once the set is gone.
template <class T>
T* FlagSet::Hold() {
  auto p = std::make_shared<T>();
  storage_.push_back(p);
  return p.get();
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  std::string* p = Hold<std::string>();
  StringVar(p, std::move(name), std::move(def), std::move(usage));
  return p;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  bool* p = Hold<bool>();
  BoolVar(p, std::move(name), def, std::move(usage));
  return p;
}

int* FlagSet::Int(std::string name, int def, std::string usage) {
  int* p = Hold<int>();
  IntVar(p, std::move(name), def, std::move(usage));
  return p;
}

int64_t* FlagSet::Int64(std::string name, int64_t def, std::string usage) {
  int64_t* p = Hold<int64_t>();
  Int64Var(p, std::move(name), def, std::move(usage));
  return p;
}

uint64_t* FlagSet::Uint64(std::string name, uint64_t def, std::string usage) {
  uint64_t* p = Hold<uint64_t>();
  Uint64Var(p, std::move(name), def, std::move(usage));
  return p;
}

double* FlagSet::Float64(std::string name, double def, std::string usage) {
  double* p = Hold<double>();
  Float64Var(p, std::move(name), def, std::move(usage));
  return p;
}

Duration* FlagSet::DurationFlag(std::string name, Duration def, std::string usage) {
  Duration* p = Hold<Duration>();
  DurationVar(p, std::move(name), def, std::move(usage));
  return p;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second->flag;
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, e] : formal_) fn(e->flag);
}

// Visits flags that were given a value through Parse or Set, even one equal to the default; flags
// left alone are not in actual_.
void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : actual_) fn(*f);
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Errorf("no such flag -{}", name);
  // A refused value returns before the flag is recorded as set.
  if (Error err = it->second->flag.value->Set(value)) return err;
  actual_.emplace(std::string(name), &it->second->flag);
  return {};
}

void FlagSet::Usage() const {
  // A custom usage function replaces the whole text, the list of defaults included.
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  VisitAll([&](const Flag& flag) {
    std::string b = "  -" + flag.name;
    auto [name, usage] = UnquoteUsage(flag);
    if (!name.empty()) b += " " + name;
    // A one-letter flag without a type word keeps its help on the same line.
    if (b.size() <= 4) {
      b += "\t";
    } else {
      b += "\n    \t";
    }
    for (char c : usage) {
      b += c;
      if (c == '\n') b += "    \t";
    }
    // Uses the text saved by Define, not the current value, so the help reads the same after
    // parsing. A default equal to the type's zero text is left out.
    if (flag.def_value != flag.value->ZeroString()) {
      b += " (default " + (flag.value->QuoteDefault() ? Quote(flag.def_value) : flag.def_value) + ")";
    }
    Output() << b << "\n";
  });
}

// Hides the free Fail inside the class. It has already printed the message, so a caller that
// prints the returned error shows it twice.
Error FlagSet::Fail(std::string msg) {
  Output() << msg << "\n";
  Usage();
  return Error::New(std::move(msg));
}

// Handles one flag and returns true when there may be more. False means either that the flags
// ended, with err left empty, or that err holds the failure.
bool FlagSet::ParseOne(Error& err) {
  if (next_ >= rest_.size()) return false;
  const std::string s = rest_[next_];
  // A lone "-" and the first plain word end the flags and stay in rest_, so they become ordinary
  // arguments.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      next_++;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = Fail("bad flag syntax: " + s);
    return false;
  }
  // From here on the argument counts as used, so after a later error it is not in args_; one with
  // bad syntax, refused above, still is.
  next_++;
  bool has_value = false;
  std::string value;
  // "--size=10" splits into name "size" and value "10". "-name=" has a value, the empty string,
  // and so does not take the next argument.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the caller has not defined a flag of that name. Usage is printed without
    // an error line, and ErrHelp lets the caller tell this from a mistake.
    if (name == "help" || name == "h") {
      Usage();
      err = ErrHelp;
      return false;
    }
    err = Fail("flag provided but not defined: -" + name);
    return false;
  }
  Flag& flag = it->second->flag;
  // "-v false" sets v to true and leaves "false" as an ordinary argument; turning it off takes
  // "-v=false".
  if (flag.value->IsBoolFlag()) {
    if (has_value) {
      if (Error e = flag.value->Set(value)) {
        err = Fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + e.Message());
        return false;
      }
    } else if (Error e = flag.value->Set("true")) {
      err = Fail("invalid boolean flag " + name + ": " + e.Message());
      return false;
    }
  } else {
    // Takes the next argument whatever it looks like, so "-n -5" works, and a "--" in this place
    // is the value, not the end of the flags.
    if (!has_value && next_ < rest_.size()) {
      has_value = true;
      value = rest_[next_++];
    }
    if (!has_value) {
      err = Fail("flag needs an argument: -" + name);
      return false;
    }
    if (Error e = flag.value->Set(value)) {
      err = Fail("invalid value " + Quote(value) + " for flag -" + name + ": " + e.Message());
      return false;
    }
  }
  actual_.emplace(name, &flag);
  return true;
}

// Stops at the first error; flags handled before it keep their new values.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  rest_ = args;
  next_ = 0;
  Error err;
  while (ParseOne(err)) {
  }
  // Also runs after an error, when args_ holds what had not been used yet.
  args_.assign(rest_.begin() + static_cast<std::ptrdiff_t>(next_), rest_.end());
  return err;
}

}  // namespace vellbrim
