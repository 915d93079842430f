/*
 * Compares change-tracking ids and disk keys after trimming outer spaces. SameDisk reduces both
 * ids through DiskID and answers unknown if either has no disk part; BaselineID goes by the keys
 * alone and doesn't look inside the recorded id.
 */
#include "rct/rct.h"

#include "core/text.h"
#include "platform/unicode.h"

namespace vellbrim::rct {

std::string DiskID(std::string_view id) {
  id = TrimSpace(id);
  // One field plus one per colon, empty fields included: "a::c" counts three and gives "a:".
  size_t fields = 1;
  for (char c : id) fields += c == ':';
  if (fields < 3) return "";
  return std::string(id.substr(0, id.rfind(':')));
}

Sameness SameDisk(std::string_view recorded, std::string_view current) {
  std::string a = DiskID(recorded);
  std::string b = DiskID(current);
  if (a.empty() || b.empty()) return {};
  return {.same = a == b, .known = true};
}

bool KeyMatches(std::string_view recorded_key, std::string_view current_key) {
  recorded_key = TrimSpace(recorded_key);
  current_key = TrimSpace(current_key);
  return !recorded_key.empty() && !current_key.empty() &&
         platform::EqualFold(recorded_key, current_key);
}

std::string BaselineID(std::string_view recorded_key, std::string_view current_key,
                       std::string_view recorded_id) {
  return KeyMatches(recorded_key, current_key) ? std::string(recorded_id) : "";
}

}  // namespace vellbrim::rct
