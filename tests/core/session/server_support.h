#pragma once
// Servers set up the way the client's commands do it: the first channel's group made by the
// owner's device before the server is posted, further channels likewise, key packages
// published, and the Welcomes waiting for a device joined.
#include <optional>
#include <string>
#include <vector>

#include "core/net/endpoints_channels.h"
#include "core/net/endpoints_servers.h"
#include "core/session/groups.h"
#include "session_support.h"

namespace ravik::session::testing {

// The owner's device makes the channel's group alone and saves it; the caller holds `mls_lock`.
inline AsyncResult<void> create_channel_group(SessionPtr owner, common::Uuid channel_id) {
  CO_TRY(mls::GroupState group, mls::create_empty_group(owner->mls, group_id_of(channel_id)));
  (void)group;
  auto saving = mls::save_mls_storage(owner->mls.provider->storage, owner->store);
  co_return co_await std::move(saving);
}

// The owner's device makes the channel's group alone, saves it, then the node learns of it.
inline AsyncResult<void> create_server(SessionPtr owner, common::Uuid server_id, common::Uuid channel_id) {
  auto guard = co_await owner->mls_lock.lock();
  auto creating = create_channel_group(owner, channel_id);
  CO_TRYV(co_await std::move(creating));
  auto posting = net::api_post_servers(owner->api, owner->token, server_id, "Hall", channel_id, std::nullopt);
  CO_TRYV(co_await std::move(posting));
  co_return Result<void>{};
}

inline AsyncResult<void> create_channel(SessionPtr owner, common::Uuid server_id, common::Uuid channel_id,
                                        std::string name, bool is_private) {
  auto guard = co_await owner->mls_lock.lock();
  auto creating = create_channel_group(owner, channel_id);
  CO_TRYV(co_await std::move(creating));
  auto posting = net::api_post_server_channels(owner->api, owner->token, server_id, channel_id, name, is_private, true);
  CO_TRYV(co_await std::move(posting));
  co_return Result<void>{};
}

// Joins the group of every Welcome waiting for the device; the conversations joined.
inline AsyncResult<std::vector<common::Uuid>> join_pending(SessionPtr session) {
  auto guard = co_await session->mls_lock.lock();
  auto pending = net::api_get_conversations_pending_welcomes(session->api, session->token, session->device_id);
  CO_TRY(std::vector<wire::PendingWelcome> welcomes, co_await std::move(pending));
  std::vector<common::Uuid> joined;
  for (const auto& w : welcomes) {
    CO_TRY(mls::Welcome welcome, mls::decode_welcome(w.welcome));
    CO_TRY(mls::GroupState group, mls::join_group_from_welcome(session->mls, welcome, w.ratchet_tree));
    (void)group;
    auto saving = mls::save_mls_storage(session->mls.provider->storage, session->store);
    CO_TRYV(co_await std::move(saving));
    auto acking = net::api_post_conversations_pending_welcome_ack(session->api, session->token, w.id);
    CO_TRYV(co_await std::move(acking));
    joined.push_back(w.conversation_id);
  }
  co_return joined;
}

// The requests that change something on the node (everything but GET), for checking that a
// refused operation sent none.
inline std::size_t changing_requests(const testnode::TestNode& node) {
  auto all = node.requests();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [](const testnode::Request& r) { return r.method != "GET"; }));
}

// The text of a failed result; empty when it succeeded.
template <class T>
std::string error_text(const Result<T>& r) {
  return r.has_value() ? std::string() : r.error().text();
}

}  // namespace ravik::session::testing
