#pragma once
// Test switches of the node's administration side: who administers the node, avatars set
// without an upload, reports on direct messages, and a look at the history-transfer requests.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "testnode/test_node.h"

namespace ravik::testnode {

// Makes the account an administrator of the node, or takes that away; false when unknown.
bool set_node_admin(TestNode& node, std::string_view username, bool admin = true);

enum class AvatarOf { kUser, kServer };

// Sets (or with none removes) the avatar of a user or server id, as an upload would.
void set_avatar(TestNode& node, AvatarOf kind, std::string_view id, std::optional<Bytes> image);

enum class PictureOf { kEmoji, kSticker };

// Sets (or with none removes) the picture of a custom emoji or sticker id, served as
// {"image_b64": ...} by GET /emojis/{id} and /stickers/{id}.
void set_custom_picture(TestNode& node, PictureOf kind, std::string_view id, std::optional<Bytes> image);

// A report on message `message_id` of a direct conversation, as POST /reports would leave it;
// its id. The author may be an account that no longer exists (none). Nothing when the
// conversation id is not a UUID or the reporter is unknown.
std::optional<std::int64_t> add_direct_report(TestNode& node, std::string_view conversation_id,
                                              std::int64_t message_id, std::string_view reporter_username,
                                              std::optional<std::string> author_username, std::string text,
                                              std::optional<std::string> reason);

// The reports on direct messages that nobody resolved yet.
std::size_t open_direct_reports(const TestNode& node);
// "open", "invite" or "closed".
std::string registration_mode(const TestNode& node);
// As the administration settings would set it; registrations then follow it.
void set_registration_mode(TestNode& node, std::string mode);
// When the account was disabled, or none while it is enabled (or unknown).
std::optional<std::string> disabled_at(const TestNode& node, std::string_view username);
// Whoever sends `method` to `path` ("/admin/me") is answered 200 with `raw_json` in place of the
// node's reply, administrator or not; none restores the node's own.
void override_admin_reply(TestNode& node, std::string method, std::string path, std::optional<std::string> raw_json);
// The history-transfer requests the node still keeps for the account.
std::size_t history_transfers_of(const TestNode& node, std::string_view username);

}  // namespace ravik::testnode
