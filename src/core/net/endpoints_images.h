#pragma once
// Avatars, custom emoji and sticker pictures: one image each, moved as base64 text in a JSON
// object through the path requests of the node client. Each operation is one attempt with the
// token its caller read; the caller repeats it after signing in again on a 401.
#include <optional>
#include <string>

#include "base/async.h"
#include "base/bytes.h"
#include "common/uuid.h"
#include "core/net/node_api.h"

namespace ravik::net {

enum class AvatarKind { kUser, kServer };

// "/avatars/users/{id}" or "/avatars/servers/{id}".
std::string avatar_path(AvatarKind kind, const common::Uuid& id);

// The avatar's image bytes; none when the user or server has no avatar (404).
AsyncResult<std::optional<Bytes>> api_get_avatar(NodeApi api, std::string token, AvatarKind kind, common::Uuid id);
// Sets the signed-in user's own avatar.
AsyncResult<void> api_put_avatars_users(NodeApi api, std::string token, Bytes image);
// Removes the signed-in user's own avatar.
AsyncResult<void> api_delete_avatars_users(NodeApi api, std::string token);
AsyncResult<void> api_put_avatars_server(NodeApi api, std::string token, common::Uuid server_id, Bytes image);
AsyncResult<void> api_delete_avatars_server(NodeApi api, std::string token, common::Uuid server_id);
// The picture of a custom emoji or a sticker; none for 404.
AsyncResult<std::optional<Bytes>> api_get_emoji(NodeApi api, std::string token, common::Uuid emoji_id);
AsyncResult<std::optional<Bytes>> api_get_sticker(NodeApi api, std::string token, common::Uuid sticker_id);

}  // namespace ravik::net
