/*
 * Maps each picture to its path and passes the work to the node client's path requests. None of
 * these functions is a coroutine: each hands back the AsyncResult it was given, so status handling
 * and the image encoding stay in one place for all pictures.
 */
#include "core/net/endpoints_images.h"

#include <utility>

namespace ravik::net {

// Every kind other than kUser gets the servers path, so a new AvatarKind needs its own case here.
std::string avatar_path(AvatarKind kind, const common::Uuid& id) {
  const std::string text = id.to_string();
  return fill_path(kind == AvatarKind::kUser ? "/avatars/users/{}" : "/avatars/servers/{}", {text});
}

AsyncResult<std::optional<Bytes>> api_get_avatar(NodeApi api, std::string token, AvatarKind kind, common::Uuid id) {
  return api_get_path(std::move(api), avatar_path(kind, id), std::move(token));
}

AsyncResult<void> api_put_avatars_users(NodeApi api, std::string token, Bytes image) {
  // The path holds no user id because the token tells whose avatar is meant; a server's avatar has
  // to be named by id.
  return api_put_path(std::move(api), "/avatars/users", std::move(token), std::move(image));
}

AsyncResult<void> api_delete_avatars_users(NodeApi api, std::string token) {
  return api_delete_path(std::move(api), "/avatars/users", std::move(token));
}

AsyncResult<void> api_put_avatars_server(NodeApi api, std::string token, common::Uuid server_id, Bytes image) {
  return api_put_path(std::move(api), avatar_path(AvatarKind::kServer, server_id), std::move(token),
                      std::move(image));
}

AsyncResult<void> api_delete_avatars_server(NodeApi api, std::string token, common::Uuid server_id) {
  return api_delete_path(std::move(api), avatar_path(AvatarKind::kServer, server_id), std::move(token));
}

AsyncResult<std::optional<Bytes>> api_get_emoji(NodeApi api, std::string token, common::Uuid emoji_id) {
  const std::string id = emoji_id.to_string();
  return api_get_path(std::move(api), fill_path("/emojis/{}", {id}), std::move(token));
}

AsyncResult<std::optional<Bytes>> api_get_sticker(NodeApi api, std::string token, common::Uuid sticker_id) {
  const std::string id = sticker_id.to_string();
  return api_get_path(std::move(api), fill_path("/stickers/{}", {id}), std::move(token));
}

}  // namespace ravik::net
