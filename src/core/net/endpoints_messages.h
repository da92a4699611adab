#pragma once
// Conversations and their encrypted traffic on the node: creating and listing conversations,
// posting application messages and commits, and fetching the messages after a message id.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "common/uuid.h"
#include "core/net/node_api.h"
#include "core/wire/message_records.h"

namespace ravik::net {

// Registers a conversation under the id the caller chose (the MLS group id).
AsyncResult<void> api_post_conversations(NodeApi api, std::string token, common::Uuid conversation_id,
                                         std::vector<std::string> member_usernames, bool voice_encrypted);

// The conversations the account belongs to, in reply order.
AsyncResult<std::vector<common::Uuid>> api_get_conversations_mine(NodeApi api, std::string token);

// Posts the MLS application message `ciphertext` of `plaintext`: content that users do not see
// asks for no push, visible content that mentions everyone says so. The new message id.
AsyncResult<std::int64_t> post_application_message(NodeApi api, std::string token, std::string plaintext,
                                                   common::Uuid conversation_id, Bytes ciphertext);

// Posts an MLS commit made in `commit_epoch`. A commit that lost its epoch to another comes back
// as the 409 HttpError whose body holds "stale_epoch". The request's time-out is `time_limit`,
// or the transfer time-out of the commit's length when none is given.
AsyncResult<std::int64_t> api_post_conversation_messages(NodeApi api, std::string token,
                                                         common::Uuid conversation_id, Bytes ciphertext,
                                                         std::uint64_t commit_epoch,
                                                         std::optional<std::chrono::milliseconds> time_limit = {});

// The messages after `since`, in reply order, their ciphertexts decoded; a download.
AsyncResult<std::vector<wire::NodeMessage>> api_get_conversation_messages(NodeApi api, std::string token,
                                                                          common::Uuid conversation_id,
                                                                          std::int64_t since);

}  // namespace ravik::net
