#pragma once
// Display names and the block list on the node. Each operation is one attempt with the token
// its caller read; a 404 is an error like any other.
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "common/uuid.h"
#include "core/net/node_api.h"
#include "core/wire/node_records.h"
#include "core/wire/small_replies.h"

namespace ravik::net {

// One user's display name; none when the node has none for the user.
AsyncResult<std::optional<std::string>> api_get_user_display_name(NodeApi api, std::string token,
                                                                  common::Uuid user_id);
// Sets the own display name as given (the empty text included); result: the one the node answers.
AsyncResult<std::optional<std::string>> api_put_users_display_name(NodeApi api, std::string token,
                                                                   std::string display_name);
// The display names of these users, one request for the whole list in its order.
AsyncResult<wire::DisplayNames> api_post_users_display_names(NodeApi api, std::string token,
                                                             std::vector<std::string> usernames);
AsyncResult<void> api_post_blocks(NodeApi api, std::string token, std::string username);
AsyncResult<std::vector<wire::BlockedUser>> api_get_blocks(NodeApi api, std::string token);
AsyncResult<void> api_delete_block(NodeApi api, std::string token, common::Uuid user_id);

}  // namespace ravik::net
