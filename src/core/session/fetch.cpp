#include <iostream>
#include <unordered_map>

#include "common/text.h"
#include "core/net/endpoints_devices.h"
#include "core/net/endpoints_identity.h"
#include "core/net/endpoints_messages.h"
#include "core/session/session.h"
#include "core/wire/user_address.h"
#include "crypto/key_packages.h"
#include "crypto/mls_groups.h"

namespace ravik::session {
namespace {

AsyncResult<std::vector<wire::NodeMessage>> get_messages(SessionPtr session, std::string token,
                                                         common::Uuid conversation_id, std::int64_t since) {
  auto getting = net::api_get_conversation_messages(session->api, std::move(token), conversation_id, since);
  co_return co_await std::move(getting);
}

AsyncResult<std::vector<wire::DeviceRecord>> get_devices(SessionPtr session, std::string token, std::string user) {
  auto getting = net::api_get_user_devices(session->api, std::move(token), std::move(user));
  co_return co_await std::move(getting);
}

// Whether the leaf belongs to a device that the user's identity key vouched for: true or false
// when the node answered, an error when it could not be asked. An unanswered check never lets a
// leaf in: the node itself could withhold the answer to slip a device of its own into the group.
AsyncResult<bool> device_leaf_passes(SessionPtr session, mls::NewLeaf leaf) {
  std::optional<std::string> user = mls::local_username(leaf.identity, session->node_host);
  if (!user) {
    std::cerr << "[devices] ОТВЕРГНУТ лист " << common::escape_for_log(leaf.identity) << ": чужой узел\n";
    co_return false;
  }
  std::pair<std::string, Bytes> pair{leaf.identity, leaf.signature_key};
  {
    std::lock_guard lock(session->verified_device_keys_mutex);
    if (session->verified_device_keys.contains(pair)) co_return true;
  }

  auto reading_token = current_token(session);
  std::string token = co_await std::move(reading_token);
  auto listing = get_devices(session, token, *user);
  Result<std::vector<wire::DeviceRecord>> devices = co_await std::move(listing);
  if (!devices.has_value()) {
    auto deciding = relogin_if_unauthorized(session, token, devices.error());
    Result<bool> again = co_await std::move(deciding);
    if (again.has_value() && *again) {
      auto rereading = current_token(session);
      std::string renewed = co_await std::move(rereading);
      auto relisting = get_devices(session, renewed, *user);
      devices = co_await std::move(relisting);
    }
  }
  if (!devices.has_value()) {
    std::cerr << "[devices] устройства " << common::escape_for_log(*user) << " не получены ("
              << common::escape_for_log(devices.error().text())
              << ") — лист не проверен, пакет будет получен снова\n";
    co_return std::unexpected(std::move(devices).error());
  }
  const wire::DeviceRecord* match = nullptr;
  for (const wire::DeviceRecord& device : *devices) {
    if (device.signature_pubkey == leaf.signature_key) {
      match = &device;
      break;
    }
  }
  if (match == nullptr) {
    std::cerr << "[devices] ОТВЕРГНУТ лист " << common::escape_for_log(*user)
              << ": нет такого действующего устройства\n";
    co_return false;
  }

  auto looking_up = net::api_get_identity_pubkey(session->api, *user);
  Result<std::optional<Bytes>> identity_key = co_await std::move(looking_up);
  if (!identity_key.has_value()) {
    std::cerr << "[devices] ключ-личность " << common::escape_for_log(*user) << " не получен ("
              << common::escape_for_log(identity_key.error().text())
              << ") — лист не проверен, пакет будет получен снова\n";
    co_return std::unexpected(std::move(identity_key).error());
  }
  if (!identity_key->has_value()) co_return false;
  const std::string address = wire::user_at_node(*user, session->node_host);
  const Bytes address_bytes(address.begin(), address.end());
  if (!crypto::verify_device_cert(**identity_key, address_bytes, leaf.signature_key, match->cert)) {
    std::cerr << "[devices] ОТВЕРГНУТ лист " << common::escape_for_log(*user)
              << ": сертификат устройства не подписан его ключом\n";
    co_return false;
  }
  std::lock_guard lock(session->verified_device_keys_mutex);
  session->verified_device_keys.insert(std::move(pair));
  co_return true;
}

}  // namespace

AsyncResult<std::vector<FetchedMessage>> fetch_new_messages(SessionPtr session, common::Uuid conversation_id) {
  const std::string conversation_text = conversation_id.to_string();
  auto reading_last = store::last_seen(*session->store, conversation_text);
  CO_TRY(std::optional<std::int64_t> stored_last, co_await std::move(reading_last));
  const std::int64_t last_seen = stored_last.value_or(0);

  auto getting = with_token_retry<std::vector<wire::NodeMessage>>(
      session, [session, conversation_id, last_seen](std::string token) {
        return get_messages(session, std::move(token), conversation_id, last_seen);
      });
  CO_TRY(std::vector<wire::NodeMessage> messages, co_await std::move(getting));

  const ByteView group_id(conversation_id.bytes.data(), conversation_id.bytes.size());
  CO_TRY(mls::GroupState group, mls::load_group(*session->mls.provider, group_id));
  // Taken so that a batch whose device checks cannot be made leaves no trace: the batch is
  // fetched and processed again from the same state next time.
  mls::StorageSnapshot before = mls::snapshot_storage(session->mls.provider->storage);

  std::unordered_map<std::int64_t, std::string> created_at;
  for (const wire::NodeMessage& m : messages) {
    if (m.created_at) created_at[m.id] = *m.created_at;
  }

  std::vector<FetchedMessage> result;
  std::int64_t running_max = last_seen;
  for (wire::NodeMessage& m : messages) {
    // Raised before decrypting, so a frame that never decrypts is not asked for again.
    if (m.id > running_max) running_max = m.id;
    Result<mls::IncomingMessage> incoming = mls::process_incoming(*session->mls.provider, group, m.ciphertext);
    if (!incoming.has_value()) {
      std::cerr << "[fetch_new_messages] кадр id=" << m.id << " от " << m.sender_user_id.to_string()
                << " не обработан, пропущен: " << common::escape_for_log(incoming.error().text()) << '\n';
      continue;
    }
    if (auto* app = std::get_if<mls::incoming::Application>(&*incoming)) {
      std::string_view raw(reinterpret_cast<const char*>(app->data.data()), app->data.size());
      result.push_back(FetchedMessage{m.sender_user_id, m.id, common::to_valid_utf8(raw)});
      continue;
    }
    auto* commit = std::get_if<mls::incoming::Commit>(&*incoming);
    if (commit == nullptr) continue;

    bool accepted = true;
    for (const mls::NewLeaf& leaf : commit->new_leaves) {
      auto checking = device_leaf_passes(session, leaf);
      Result<bool> passes = co_await std::move(checking);
      if (!passes.has_value()) {
        mls::restore_storage(session->mls.provider->storage, std::move(before));
        co_return std::unexpected(std::move(passes).error());
      }
      if (!*passes) {
        accepted = false;
        break;
      }
    }
    if (!accepted) {
      std::cerr << "[fetch_new_messages] коммит id=" << m.id << " ОТВЕРГНУТ: непроверенное устройство\n";
      continue;
    }

    const std::vector<Bytes> current_keys = mls::member_signature_keys(group);
    std::vector<std::string> new_device_users;
    for (const mls::NewLeaf& leaf : commit->new_leaves) {
      if (std::find(current_keys.begin(), current_keys.end(), leaf.signature_key) != current_keys.end()) continue;
      std::optional<std::string> user = mls::local_username(leaf.identity, session->node_host);
      if (!user) continue;
      if (!mls::member_leaf_indices(group, *user, session->node_host).empty()) {
        new_device_users.push_back(std::move(*user));
      }
    }
    Result<void> merged = mls::merge_commit(*session->mls.provider, group, commit->staged);
    if (!merged.has_value()) {
      std::cerr << "[fetch_new_messages] коммит id=" << m.id << " не применён: "
                << common::escape_for_log(merged.error().text()) << '\n';
      continue;
    }
    std::lock_guard lock(session->new_device_notices_mutex);
    for (std::string& user : new_device_users) session->new_device_notices.emplace_back(std::move(user), conversation_id);
  }

  auto saving = mls::save_mls_storage(session->mls.provider->storage, session->store);
  CO_TRYV(co_await std::move(saving));

  for (const FetchedMessage& m : result) {
    auto found = created_at.find(m.id);
    std::optional<std::string> when;
    if (found != created_at.end()) when = found->second;
    auto storing = save_history_message(session, m.text, conversation_id, m.id, m.sender_user_id, std::move(when));
    co_await std::move(storing);
  }
  if (running_max != last_seen) {
    auto advancing = store::set_last_seen(*session->store, conversation_text, running_max);
    CO_TRYV(co_await std::move(advancing));
  }
  co_return result;
}

}  // namespace ravik::session
