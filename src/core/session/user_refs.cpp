/*
 * Turns typed text into a bare username valid for the session's node, and derives a conversation's
 * media key from its stored MLS group. Failures come back through Result rather than as empty
 * values.
 */
#include "common/address.h"
#include "common/text.h"
#include "common/username.h"
#include "core/session/history.h"
#include "core/wire/user_address.h"
#include "crypto/mls_groups.h"
#include "i18n/i18n.h"

namespace ravik::session {

Result<std::string> parse_user_ref(const Session& session, std::string_view text) {
  std::string_view t = common::trim_unicode_space(text);
  while (!t.empty() && t.front() == '@') t.remove_prefix(1);
  // The leading @ signs are already gone, so "@@bob" arrives here as "bob"; no value means the
  // name belongs to another node.
  std::optional<std::string> name = common::strip_own_node(t, session.node_host);
  if (!name) return fail(std::string(tr("core-foreign-node")));
  std::string username = common::normalize_username(*name);
  if (auto broken = common::validate_username(username)) return fail(common::message(*broken));
  return username;
}

std::string own_user_address(const Session& session) { return session.user_at_node(); }

Result<MediaKey> conversation_media_key(const Session& session, common::Uuid conversation_id) {
  const ByteView group_id(conversation_id.bytes.data(), conversation_id.bytes.size());
  mls::GroupState group = TRY(mls::load_group(*session.mls.provider, group_id));
  crypto::SecretBytes key = TRY(mls::export_sframe_key(session.mls, group, group_id));
  // Epoch and key come from the same loaded group, so they match.
  return MediaKey{group.epoch(), std::move(key)};
}

}  // namespace ravik::session
