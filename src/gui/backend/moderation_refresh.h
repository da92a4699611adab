#pragma once
// Bringing the interface up to date after moderators changed what may be seen: the messages of a
// conversation that moderators deleted, and a server's bans, moderation log and invites.
#include "base/async.h"
#include "common/uuid.h"
#include "core/session/session.h"
#include "gui/backend/emit.h"

namespace ravik::backend {

// ModeratedDeletes with the node's ids; a failure leaves only a console line.
asio::awaitable<void> fetch_moderated_deletes(session::SessionPtr session, const EmitPair& out,
                                              common::Uuid conversation_id);

// `bans_and_log`: the bans, then the moderation log; `invites`: the invites. Each failed list
// is reported on its own and left absent; ModerationLists always follows.
asio::awaitable<void> fetch_moderation_lists(common::Uuid server_id, session::SessionPtr session,
                                             const EmitPair& out, bool bans_and_log, bool invites);

}  // namespace ravik::backend
