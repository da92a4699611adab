#pragma once
// Test switches of the test node's server side (servers, roles, members, channels, invites,
// join requests and bans).
#include <optional>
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

// What the node's own administration adds to a server (the client only reads the lists): a
// channel category, a custom emoji (whose name is its short code) or a sticker. The new id, or
// none when the server is unknown.
enum class ServerItem { kCategory, kEmoji, kSticker };
std::optional<std::string> add_server_item(TestNode& node, ServerItem kind, std::string_view server_id,
                                           std::string name);
// Puts a channel in a category (none: in none); false when the server or channel is unknown.
bool set_channel_category(TestNode& node, std::string_view server_id, std::string_view channel_id,
                          std::optional<std::string> category_id);

// The user names of a channel's (or any conversation's) members on the node, in joining order.
std::vector<std::string> channel_member_names(TestNode& node, std::string_view channel_id);

}  // namespace ravik::testnode
