#include "crypto/json_strict.h"

#include <vector>

#include "base/json_limits.h"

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

namespace {

// Thrown from the parser's callback to stop at once: a body nested too deep is refused before
// its depth costs anything.
struct TooDeep {};

}  // namespace

std::optional<StrictJson> parse_strict(std::string_view text) {
  using nlohmann::json;
  // The parser would skip a byte order mark; the wire layer refuses it, and so does this one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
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
    const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && is_object.size() + 1 >= kJsonMaxDepth) throw TooDeep{};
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
  json value;
  try {
    value = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  } catch (const TooDeep&) {
    return std::nullopt;
  }
  if (value.is_discarded()) return std::nullopt;
  out.value = std::move(value);
  return out;
}

}  // namespace ravik::crypto::detail
