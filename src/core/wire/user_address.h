#pragma once
// The text of a user's full address on a node.
#include <string>
#include <string_view>

namespace ravik::wire {

// user "@" node host, the host in lower case.
std::string user_at_node(std::string_view user_name, std::string_view node_host);

}  // namespace ravik::wire
