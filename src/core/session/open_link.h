#pragma once
// A pasted, typed or deep-linked text read as a link of this node and acted upon: a join
// request through a server or conversation invite, or a conversation with a person whose key
// the link vouches for.
#include <string>
#include <variant>

#include "base/async.h"
#include "common/uuid.h"
#include "core/session/session.h"

namespace ravik::session {

namespace link_outcome {
struct ServerJoinRequested {};
struct ConversationJoinRequested {};
struct DirectConversation {
  std::string username;
  common::Uuid conversation_id;
};
}  // namespace link_outcome

using OpenLinkOutcome = std::variant<link_outcome::ServerJoinRequested, link_outcome::ConversationJoinRequested,
                                     link_outcome::DirectConversation>;

// `bare_id_is_server`: a bare id is a server invite rather than a conversation invite. A link
// that names another node, a node invite and a text that is no link are refused.
AsyncResult<OpenLinkOutcome> open_link(SessionPtr session, std::string text, bool bare_id_is_server);

}  // namespace ravik::session
