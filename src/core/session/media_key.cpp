/*
 * Loads the conversation's group and exports its call key; `voice_media_key` does so only after
 * learning that the conversation's calls are encrypted.
 */
#include "core/session/media_key.h"

#include <utility>

#include "core/session/groups.h"
#include "core/session/servers.h"
#include "crypto/mls_groups.h"

namespace ravik::session {

Result<CallMediaKey> load_conversation_group(Session& session, const common::Uuid& conversation_id) {
  const ByteView group_id = group_id_of(conversation_id);
  mls::GroupState group = TRY(mls::load_group(*session.mls.provider, group_id));
  crypto::SecretBytes key = TRY(mls::export_sframe_key(session.mls, group, group_id));
  // Epoch and key come from the same loaded state, so they stay a matching pair even if the stored
  // group moves on meanwhile.
  return CallMediaKey{group.epoch(), std::move(key)};
}

AsyncResult<std::optional<CallMediaKey>> voice_media_key(SessionPtr session, common::Uuid conversation_id) {
  auto asking = voice_encrypted(session, conversation_id);
  CO_TRY(bool encrypted, co_await std::move(asking));
  if (!encrypted) co_return std::optional<CallMediaKey>();
  CO_TRY(CallMediaKey key, load_conversation_group(*session, conversation_id));
  co_return std::optional<CallMediaKey>(std::move(key));
}

}  // namespace ravik::session
