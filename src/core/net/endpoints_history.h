#pragma once
// Moving the message history to a new device of the account through the node: the new device's
// signed request, the list of pending requests, and the one sealed blob in each direction.
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "common/uuid.h"
#include "core/net/node_api.h"
#include "core/wire/message_records.h"

namespace ravik::net {

// A request of this device with its transfer public key and signature; the request's id.
AsyncResult<common::Uuid> api_post_history_transfers(NodeApi api, std::string token, common::Uuid device_id,
                                                     Bytes hpke_pubkey, Bytes signature);
// The pending requests as received, their byte fields still base64.
AsyncResult<std::vector<wire::RawHistoryRequest>> api_get_history_transfers(NodeApi api, std::string token);
AsyncResult<void> api_put_history_transfer_blob(NodeApi api, std::string token, common::Uuid request_id,
                                                Bytes blob);
// The most a sealed history may hold: the whole message history of an account, kept in memory
// by both ends, so well above the node reply limit.
inline constexpr std::size_t kHistoryBlobLimit = std::size_t{256} << 20;

// The sealed history, or none while the old device has not uploaded it (202). A request the
// node no longer knows is the 404 HttpError. A download; a blob over kHistoryBlobLimit is
// refused with "core-reply-too-large".
AsyncResult<std::optional<Bytes>> api_get_history_transfer_blob(NodeApi api, std::string token,
                                                                common::Uuid request_id, common::Uuid device_id);

}  // namespace ravik::net
