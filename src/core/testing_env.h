// Test helpers that change environment settings for one scope and restore
// what was there before.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <map>
#include <optional>
#include <string>

namespace vellbrim {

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
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    Apply(name, value);
  }

  void Restore() {
    for (const auto& [name, value] : saved_) Apply(name, value);
    saved_.clear();
  }

 private:
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

// Puts the process in the local time zone tz (a TZ rule such as "UTC0" or
// "CET-1CEST,M3.5.0,M10.5.0/3") until it goes away.
class ScopedTZ {
 public:
  explicit ScopedTZ(const std::string& tz) { Set(tz); }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;
  ~ScopedTZ() {
    env_.Restore();
    ::tzset();
  }

  void Set(const std::string& tz) {
    env_.Set("TZ", tz);
    ::tzset();
  }

 private:
  EnvOverride env_;
};

}  // namespace vellbrim
