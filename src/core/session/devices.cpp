#include "core/session/devices.h"

#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "common/text.h"
#include "core/net/endpoints_devices.h"
#include "core/session/commit.h"
#include "core/session/groups.h"
#include "core/session/history.h"
#include "core/wire/node_errors.h"
#include "crypto/mls_groups.h"
#include "i18n/i18n.h"

namespace ravik::session {

namespace {

// Removes the one leaf of the device's signature key; a group that no longer holds it is
// refused before anything is made.
CommitStep remove_device_step(Bytes signature_key) {
  return [key = std::move(signature_key)](const mls::MlsContext& context,
                                          mls::GroupState& group) -> Result<CommitStepOutput> {
    const std::optional<std::uint32_t> leaf = mls::member_leaf_index(group, key);
    if (!leaf) return fail(std::string(i18n::tr("core-revoke-device-2")));
    Bytes commit = TRY(mls::remove_members_from_group(context, group, {*leaf}));
    return CommitStepOutput{std::move(commit), {}, {}, {}, {}, {}};
  };
}

}  // namespace

AsyncResult<void> revoke_device(SessionPtr session, common::Uuid device_id) {
  if (device_id == session->device_id) co_return fail(std::string(i18n::tr("core-revoke-device-1")));
  auto listing = with_token_retry<std::vector<wire::DeviceRecord>>(session, [session](std::string token) {
    return net::api_get_user_devices(session->api, std::move(token), session->username);
  });
  CO_TRY(std::vector<wire::DeviceRecord> records, co_await std::move(listing));
  std::optional<Bytes> key;
  for (auto& record : records) {
    if (record.id == device_id) key = std::move(record.signature_pubkey);
  }
  // The leaves go before the node forgets the device: a commit that fails then leaves a leaf of
  // a device the node no longer lists, which the next refresh takes out (stray_leaves.h).
  if (key) {
    auto mls_guard = co_await session->mls_lock.lock();
    auto reading = local_conversations(session);
    CO_TRY(std::vector<LocalConversation> conversations, co_await std::move(reading));
    for (const LocalConversation& c : conversations) {
      {
        auto group = mls::load_group(*session->mls.provider, group_id_of(c.id));
        if (!group.has_value() || !mls::member_leaf_index(*group, *key)) continue;
      }
      auto committing = commit_with_retry(session, c.id, remove_device_step(*key));
      auto committed = co_await std::move(committing);
      if (!committed.has_value()) {
        std::cerr << "[devices] лист отключённого устройства в " << c.id.to_string()
                  << " не удалён: " << common::escape_for_log(wire::error_text(committed.error())) << '\n';
      }
    }
  }
  auto deleting = with_token_retry<void>(session, [session, device_id](std::string token) {
    return net::api_delete_device(session->api, std::move(token), device_id);
  });
  co_return co_await std::move(deleting);
}

}  // namespace ravik::session
