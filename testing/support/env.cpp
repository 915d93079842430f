/*
 * Changes environment variables and remembers their earlier values for Restore.
 */
#include "testing/support/env.h"

#include <stdlib.h>
#include <time.h>

namespace vellbrim::testsupport {
namespace {

void Apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

void EnvOverride::Set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change saves: a variable at 1, set to 2 and then 3, goes back to 1.
  if (!saved_.contains(name)) {
    const char* old = ::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  Apply(name, value);
}

void EnvOverride::Restore() {
  for (const auto& [name, value] : saved_) Apply(name, value);
  saved_.clear();
}

ScopedTZ::~ScopedTZ() {
  // Restored here because env_'s own destructor would run only after tzset.
  env_.Restore();
  ::tzset();
}

void ScopedTZ::Set(const std::string& tz) {
  env_.Set("TZ", tz);
  ::tzset();
}

}  // namespace vellbrim::testsupport
