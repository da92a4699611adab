#include "crypto/json_strict.h"

#include <vector>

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
  using nlohmann::json;
  struct Frame {
    std::set<std::string> names;
    std::string last_name;
    std::optional<std::string> prefix;  // set for the tracked objects only
  };
  StrictJson out;
  std::vector<Frame> frames;
  // Arrays count as levels too, so that an object inside an array is never taken for a member.
  std::vector<bool> is_object;
  auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: {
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
      case json::parse_event_t::object_end:
        frames.pop_back();
        is_object.pop_back();
        break;
      case json::parse_event_t::array_start:
        is_object.push_back(false);
        break;
      case json::parse_event_t::array_end:
        is_object.pop_back();
        break;
      case json::parse_event_t::key: {
        Frame& f = frames.back();
        const std::string& name = parsed.get_ref<const std::string&>();
        if (!f.names.insert(name).second && f.prefix) out.duplicates.insert(*f.prefix + name);
        f.last_name = name;
        break;
      }
      default:
        break;
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  out.value = std::move(value);
  return out;
}

}  // namespace ravik::crypto::detail
