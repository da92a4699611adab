#include <utility>

#include "common/text.h"
#include "core/net/endpoints_messages.h"
#include "core/session/commit.h"
#include "core/session/groups.h"
#include "core/session/history.h"
#include "crypto/mls_groups.h"
#include "crypto/mls_storage.h"
#include "crypto/primitives.h"
#include "i18n/i18n.h"

namespace ravik::session {
namespace {

struct CreateConversationCall {
  SessionPtr session;
  common::Uuid conversation_id;
  std::vector<std::string> members;
  bool voice_encrypted = false;
  AsyncResult<void> operator()(std::string token) const {
    return net::api_post_conversations(session->api, std::move(token), conversation_id, members, voice_encrypted);
  }
};

std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Whether the conversation is the one-to-one conversation with `name` (or the one with oneself).
AsyncResult<bool> qualifies(SessionPtr session, LocalConversation conversation, std::string name) {
  if (!common::ascii_iequals(conversation.peer_username, name)) co_return false;
  if (!mls::load_group(*session->mls.provider, group_id_of(conversation.id)).has_value()) co_return false;
  auto listing = conversation_members(session, conversation.id);
  Result<std::vector<std::pair<common::Uuid, std::string>>> members = co_await std::move(listing);
  if (!members.has_value()) co_return false;
  if (common::ascii_iequals(name, session->username)) {
    co_return members->size() == 1 && (*members)[0].first == session->user_id;
  }
  if (members->size() != 2) co_return false;
  const bool has_self = (*members)[0].first == session->user_id || (*members)[1].first == session->user_id;
  const bool has_peer =
      common::ascii_iequals((*members)[0].second, name) || common::ascii_iequals((*members)[1].second, name);
  co_return has_self && has_peer;
}

}  // namespace

AsyncResult<common::Uuid> start_direct_conversation(SessionPtr session, std::string user, bool voice_encrypted) {
  CO_TRY(std::string name, parse_user_ref(*session, user));
  auto reading = local_conversations(session);
  CO_TRY(std::vector<LocalConversation> local, co_await std::move(reading));
  for (LocalConversation& conversation : local) {
    const common::Uuid id = conversation.id;
    auto checking = qualifies(session, std::move(conversation), name);
    CO_TRY(bool found, co_await std::move(checking));
    if (found) co_return id;
  }
  std::vector<std::string> names{std::move(name)};
  auto starting = start_group_conversation(session, std::move(names), voice_encrypted);
  co_return co_await std::move(starting);
}

AsyncResult<common::Uuid> start_group_conversation(SessionPtr session, std::vector<std::string> usernames,
                                                   bool voice_encrypted) {
  auto mls_guard = co_await session->mls_lock.lock();
  if (usernames.empty()) co_return fail(std::string(tr("core-start-group-conversation-1")));
  std::vector<std::string> names;
  for (const std::string& given : usernames) {
    CO_TRY(std::string name, parse_user_ref(*session, given));
    names.push_back(std::move(name));
  }

  auto claiming = claim_key_packages_for_new_group(session, names);
  CO_TRY(ClaimedDevices claimed, co_await std::move(claiming));
  const common::Uuid conversation_id = crypto::random_uuid_v4();
  CO_TRY(mls::CreatedGroup created,
         mls::create_group_with_members(session->mls, group_id_of(conversation_id), claimed.key_packages));

  auto registering = with_token_retry<void>(session, CreateConversationCall{session, conversation_id, names,
                                                                            voice_encrypted});
  CO_TRYV(co_await std::move(registering));
  auto welcoming = send_welcome(session, conversation_id, std::move(claimed.recipients), created.welcome,
                                created.ratchet_tree);
  CO_TRYV(co_await std::move(welcoming));
  auto saving = mls::save_mls_storage(session->mls.provider->storage, session->store);
  CO_TRYV(co_await std::move(saving));
  auto publishing = upload_group_info(session, created.group, conversation_id);
  co_await std::move(publishing);
  auto storing = store::upsert_conversation(*session->store, conversation_id.to_string(), joined_names(names));
  CO_TRYV(co_await std::move(storing));
  co_return conversation_id;
}

}  // namespace ravik::session
