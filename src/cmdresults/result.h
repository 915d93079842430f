// The answer to one manager command, as the live state carries it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_writer.h"

namespace vellbrim::cmdresults {

struct Result {
  int64_t ID = 0;
  bool OK = false;
  std::string Error;  // why it failed or was not run

  // {"id":..,"ok":..,"error":..}, error left out when empty.
  void WriteJson(JsonWriter& w) const;
  bool operator==(const Result&) const = default;
};

// The record from its JSON object; keys match exactly first, then without
// letter case. A member of the wrong type fails the record.
vellbrim::Result<Result> DecodeResult(const nlohmann::json& obj);

}  // namespace vellbrim::cmdresults
