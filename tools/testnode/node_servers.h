#pragma once
// Test switches of the test node's server side (servers, roles, members, channels, invites,
// join requests and bans).
#include <string>
#include <string_view>
#include <vector>

#include "testnode/test_node.h"

namespace ravik::testnode {

// From now on GET /servers/{id}/channels of this server is answered with `raw_json` (status 200)
// instead of the node's own list.
void override_channel_list(TestNode& node, std::string_view server_id, std::string raw_json);

// Gives a member of a conversation the role text `role`, whatever it says; false when the
// conversation or the user is unknown or the user is not a member.
bool set_conversation_role(TestNode& node, std::string_view conversation_id, std::string_view username,
                           std::string role);

// The user names of a channel's (or any conversation's) members on the node, in joining order.
std::vector<std::string> channel_member_names(TestNode& node, std::string_view channel_id);

}  // namespace ravik::testnode
