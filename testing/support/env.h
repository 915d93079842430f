// Environment settings changed for one scope and restored afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace vellbrim::testsupport {

// Sets or unsets environment variables; each one gets back the value it had
// before its first change when this object goes away.
class EnvOverride {
 public:
  EnvOverride() = default;
  EnvOverride(const std::string& name, const std::optional<std::string>& value) { Set(name, value); }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;
  ~EnvOverride() { Restore(); }

  // Sets the variable to value, or unsets it when value is nullopt.
  void Set(const std::string& name, const std::optional<std::string>& value);
  void Restore();

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Puts the process in the local time zone tz (a TZ rule such as "UTC0" or
// "CET-1CEST,M3.5.0,M10.5.0/3") until it goes away.
class ScopedTZ {
 public:
  explicit ScopedTZ(const std::string& tz) { Set(tz); }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;
  ~ScopedTZ();

  void Set(const std::string& tz);

 private:
  EnvOverride env_;
};

}  // namespace vellbrim::testsupport
