// Command-line flags with Go's flag syntax, messages and usage layout:
// "-name value", "-name=value", "--name", booleans as "-b" or "-b=false";
// parsing stops at the first argument that is not a flag, or after "--".
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vellbrim {

// Parse returns it after printing the usage for "-h" or "-help" (unless the
// set defines such a flag). Callers end with exit code 0 for it and 2 for any
// other parse error.
inline const Error ErrHelp = Error::Sentinel("flag: help requested");

// A flag's value as the set parses and shows it.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  [[nodiscard]] virtual Error Set(std::string_view s) = 0;
  virtual std::string String() const = 0;
  // True for flags that take no separate argument ("-b" means true).
  virtual bool IsBoolFlag() const { return false; }
  // The word shown after the flag's name in the usage when the help text
  // names none in back quotes.
  virtual std::string_view TypeName() const { return "value"; }
  // String() of the empty value; a default equal to it is not shown.
  virtual std::string ZeroString() const { return ""; }
  // True when the usage shows the default in double quotes.
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  FlagValue* value;
  std::string def_value;  // the value's text at definition
};

// The word after the flag's name in the usage and the help text: a name in
// back quotes in the help text is taken (and its quotes dropped), else the
// value's type word.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines a flag with its default; the pointer stays valid for the
  // set's life. The Var forms store into the caller's variable instead.
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  int* Int(std::string name, int def, std::string usage);
  int64_t* Int64(std::string name, int64_t def, std::string usage);
  uint64_t* Uint64(std::string name, uint64_t def, std::string usage);
  double* Float64(std::string name, double def, std::string usage);
  Duration* DurationFlag(std::string name, Duration def, std::string usage);

  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void IntVar(int* p, std::string name, int def, std::string usage);
  void Int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
  void Uint64Var(uint64_t* p, std::string name, uint64_t def, std::string usage);
  void Float64Var(double* p, std::string name, double def, std::string usage);
  void DurationVar(Duration* p, std::string name, Duration def, std::string usage);
  // A flag of the caller's own kind; value must outlive the set.
  void Var(FlagValue* value, std::string name, std::string usage);

  // Parses arguments (without the program or command name). On an unknown
  // flag, a missing or bad value, prints Go's message and the usage to the
  // output and returns the message as an error.
  [[nodiscard]] Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }

  // Sets a defined flag as if it had been given; "no such flag -x" otherwise.
  [[nodiscard]] Error Set(std::string_view name, std::string_view value);

  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th remaining argument, or "" when there is none.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  const Flag* Lookup(std::string_view name) const;
  // Flags in name order: all of them, or only those set by Parse or Set.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void Visit(const std::function<void(const Flag&)>& fn) const;

  const std::string& Name() const { return name_; }
  std::ostream& Output() const { return *out_; }
  void SetOutput(std::ostream& out) { out_ = &out; }
  // Replaces the usage printed on help and after errors ("Usage of <name>:"
  // and the defaults).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void Usage() const;
  // One entry per flag, in name order, as Go lays them out.
  void PrintDefaults() const;

 private:
  struct Entry;
  void Define(std::unique_ptr<FlagValue> owned, FlagValue* value, std::string name,
              std::string usage);
  // Storage for the flags defined by the pointer-returning forms.
  template <class T>
  T* Hold();
  // Prints msg and the usage; returns msg as the error.
  Error Fail(std::string msg);
  // Parses the flag at rest_[next_]; false when the flags have ended or on
  // an error, which is stored in err.
  bool ParseOne(Error& err);

  std::string name_;
  std::ostream* out_;
  std::function<void()> usage_;
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::shared_ptr<void>> storage_;
  std::vector<std::string> rest_;
  size_t next_ = 0;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

}  // namespace vellbrim
