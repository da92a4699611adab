#pragma once
// Comma-separated lists as the backend shows and edits them: pieces between ", ".
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ravik::wire {

// Split at every ", " (a comma alone does not separate). An empty text is one empty piece; a
// separator at the end gives an empty last piece.
std::vector<std::string> split_list(std::string_view text);
// Each piece through `map`, in order, joined again with ", ".
std::string split_list_map(std::string_view text, const std::function<std::string(std::string_view)>& map);

}  // namespace ravik::wire
