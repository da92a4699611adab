#pragma once
// JSON reading that notices member names given twice, which nlohmann would silently resolve to
// the last value. Internal to the crypto layer's readers; keeps nlohmann out of public headers.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ravik::crypto::detail {

struct StrictJson {
  nlohmann::json value;
  // Names given twice: "name" in the outermost object, "member/name" in the object that the
  // outermost object's member holds. Deeper objects are not tracked.
  std::set<std::string> duplicates;

  bool duplicate_at_top() const;
  bool duplicate_under(std::string_view member) const;
};

// The whole text as one JSON value (white space around it allowed); nothing when it is not JSON,
// starts with a byte order mark or nests objects and arrays kJsonMaxDepth or more deep (the
// wire layer's reader refuses the same texts).
std::optional<StrictJson> parse_strict(std::string_view text);

}  // namespace ravik::crypto::detail
