#include "crypto/json_strict.h"

#include <vector>

#include "base/json_bounded.h"

namespace ravik::crypto::detail {

bool StrictJson::duplicate_at_top() const {
  for (const auto& d : duplicates) {
    if (d.find('/') == std::string::npos) return true;
  }
  return false;
}

bool StrictJson::duplicate_under(std::string_view member) const {
  const std::string prefix = std::string(member) + "/";
  for (const auto& d : duplicates) {
    if (d.starts_with(prefix)) return true;
  }
  return false;
}

std::optional<StrictJson> parse_strict(std::string_view text) {
  // The parser would skip a byte order mark; the wire layer refuses it, and so does this one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  struct Frame {
    std::set<std::string> names;  // kept for the tracked objects only
    std::string last_name;
    std::optional<std::string> prefix;  // set for the tracked objects only
  };
  StrictJson out;
  std::vector<Frame> frames;
  // Arrays count as levels too, so that an object inside an array is never taken for a member.
  std::vector<bool> is_object;
  auto watch = [&](JsonEvent event, const std::string* key) {
    switch (event) {
      case JsonEvent::kObjectStart: {
        Frame f;
        if (is_object.empty()) {
          f.prefix = "";
        } else if (is_object.size() == 1 && is_object.back() && frames.back().prefix == "") {
          f.prefix = frames.back().last_name + "/";
        }
        frames.push_back(std::move(f));
        is_object.push_back(true);
        break;
      }
      case JsonEvent::kObjectEnd:
        frames.pop_back();
        is_object.pop_back();
        break;
      case JsonEvent::kArrayStart:
        is_object.push_back(false);
        break;
      case JsonEvent::kArrayEnd:
        is_object.pop_back();
        break;
      case JsonEvent::kKey: {
        Frame& f = frames.back();
        if (f.prefix && !f.names.insert(*key).second) out.duplicates.insert(*f.prefix + *key);
        f.last_name = *key;
        break;
      }
    }
  };
  nlohmann::json value = parse_json_bounded(text, watch);
  if (value.is_discarded()) return std::nullopt;
  out.value = std::move(value);
  return out;
}

}  // namespace ravik::crypto::detail
