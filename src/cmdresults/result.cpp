/*
 * Writes a command result as a JSON object and reads one back, giving up at the first member that
 * cannot be read.
 */
#include "cmdresults/result.h"

#include "core/json_read.h"

namespace vellbrim::cmdresults {

void Result::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id").Int(ID);
  w.Key("ok").Bool(OK);
  if (!Error.empty()) w.Key("error").String(Error);
  w.EndObject();
}

// The outer type needs its namespace because plain Result means the record here.
vellbrim::Result<Result> DecodeResult(const nlohmann::json& obj) {
  if (!obj.is_object()) return Fail(vellbrim::Error::New("command result: not an object"));
  Result r;
  if (vellbrim::Error err = ReadMember(obj, "id", r.ID)) return Fail(err.Wrap("command result"));
  if (vellbrim::Error err = ReadMember(obj, "ok", r.OK)) return Fail(err.Wrap("command result"));
  if (vellbrim::Error err = ReadMember(obj, "error", r.Error))
    return Fail(err.Wrap("command result"));
  return r;
}

}  // namespace vellbrim::cmdresults
