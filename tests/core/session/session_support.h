#pragma once
// Profiles on real store files, sessions against the loopback test node, and a direct
// conversation set up the way two devices do it: a published key package, a group made with
// it, the Welcome posted and joined.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "core/net/endpoints_devices.h"
#include "core/net/endpoints_identity.h"
#include "core/net/endpoints_members.h"
#include "core/net/endpoints_messages.h"
#include "core/session/groups.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "crypto/identity.h"
#include "crypto/key_packages.h"
#include "crypto/mls_groups.h"
#include "crypto/primitives.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "testnode/test_node.h"

namespace ravik::session::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline crypto::IdentityKeys random_identity() { return *crypto::IdentityKeys::from_seed(crypto::random_bytes(32)); }

inline common::Uuid random_conversation_id() { return crypto::random_uuid_v4(); }

inline AsyncResult<std::shared_ptr<store::Store>> open_profile_store(asio::any_io_executor blocking, fs::path dir) {
  fs::create_directories(dir);
  auto opening = store::Store::open(blocking, dir / store::kStoreFileName);
  CO_TRY(store::Store opened, co_await std::move(opening));
  co_return std::make_shared<store::Store>(std::move(opened));
}

inline AsyncResult<SessionPtr> connect_profile(asio::any_io_executor blocking, std::string address, std::string user,
                                               fs::path dir, crypto::IdentityKeys identity, bool allow_reset) {
  auto opening = open_profile_store(blocking, dir);
  CO_TRY(std::shared_ptr<store::Store> st, co_await std::move(opening));
  auto connecting = finish_connect(address, user, dir, std::nullopt, std::move(identity), st, allow_reset);
  co_return co_await std::move(connecting);
}

// One fresh key package of the device on the node, its secrets saved.
inline AsyncResult<void> publish_key_package(SessionPtr session) {
  auto guard = co_await session->mls_lock.lock();
  auto uploading = upload_key_packages(session);
  co_return co_await std::move(uploading);
}

// The key packages the node hands out for every device of `user`, as `session` reads them.
inline AsyncResult<std::vector<mls::KeyPackage>> claim_all_of(SessionPtr session, std::string user) {
  auto claiming = net::api_post_key_packages_claim_all(session->api, session->token, user);
  CO_TRY(std::vector<wire::ClaimedKeyPackage> claimed, co_await std::move(claiming));
  std::vector<mls::KeyPackage> out;
  for (const auto& c : claimed) {
    CO_TRY(mls::KeyPackage kp, mls::decode_key_package(session->mls, c.key_package));
    out.push_back(std::move(kp));
  }
  co_return out;
}

// Joins the conversation from the Welcome waiting for this device and keeps a local row; with
// `context` given, joins with that one instead of the session's own.
inline AsyncResult<void> join_from_welcome(SessionPtr session, common::Uuid conv,
                                           std::optional<mls::MlsContext> context = std::nullopt) {
  auto guard = co_await session->mls_lock.lock();
  auto pending = net::api_get_conversations_pending_welcomes(session->api, session->token, session->device_id);
  CO_TRY(std::vector<wire::PendingWelcome> welcomes, co_await std::move(pending));
  for (const auto& w : welcomes) {
    if (w.conversation_id != conv) continue;
    CO_TRY(mls::Welcome welcome, mls::decode_welcome(w.welcome));
    CO_TRY(mls::GroupState joined,
           mls::join_group_from_welcome(context ? *context : session->mls, welcome, w.ratchet_tree));
    (void)joined;
    auto saving = mls::save_mls_storage(session->mls.provider->storage, session->store);
    CO_TRYV(co_await std::move(saving));
    auto row = store::upsert_conversation(*session->store, conv.to_string(), "?");
    CO_TRYV(co_await std::move(row));
    co_return Result<void>{};
  }
  co_return fail("no Welcome waits");
}

// The creator makes the group with the peer's published key package, registers the
// conversation and posts the Welcome; the peer joins from it. Both keep a local row.
inline AsyncResult<void> start_direct(SessionPtr creator, SessionPtr peer, common::Uuid conversation_id) {
  const ByteView group_id = group_id_of(conversation_id);
  auto publishing = publish_key_package(peer);
  CO_TRYV(co_await std::move(publishing));
  {
    auto guard = co_await creator->mls_lock.lock();
    auto claiming = claim_all_of(creator, peer->username);
    CO_TRY(std::vector<mls::KeyPackage> packages, co_await std::move(claiming));
    CO_TRY(mls::CreatedGroup created, mls::create_group_with_members(creator->mls, group_id, packages));
    auto saving = mls::save_mls_storage(creator->mls.provider->storage, creator->store);
    CO_TRYV(co_await std::move(saving));
    std::vector<std::string> members{peer->username};
    auto registering = net::api_post_conversations(creator->api, creator->token, conversation_id, members, false);
    CO_TRYV(co_await std::move(registering));
    net::WelcomeDelivery delivery{peer->username, peer->device_id, created.welcome, created.ratchet_tree};
    auto posting = net::api_post_conversation_welcome(creator->api, creator->token, conversation_id, delivery);
    CO_TRYV(co_await std::move(posting));
    auto row = store::upsert_conversation(*creator->store, conversation_id.to_string(), peer->username);
    CO_TRYV(co_await std::move(row));
  }
  {
    auto guard = co_await peer->mls_lock.lock();
    auto pending = net::api_get_conversations_pending_welcomes(peer->api, peer->token, peer->device_id);
    CO_TRY(std::vector<wire::PendingWelcome> welcomes, co_await std::move(pending));
    if (welcomes.size() != 1 || welcomes[0].conversation_id != conversation_id) co_return fail("no Welcome waits");
    CO_TRY(mls::Welcome welcome, mls::decode_welcome(welcomes[0].welcome));
    CO_TRY(mls::GroupState joined, mls::join_group_from_welcome(peer->mls, welcome, welcomes[0].ratchet_tree));
    (void)joined;
    auto saving = mls::save_mls_storage(peer->mls.provider->storage, peer->store);
    CO_TRYV(co_await std::move(saving));
    auto acking = net::api_post_conversations_pending_welcome_ack(peer->api, peer->token, welcomes[0].id);
    CO_TRYV(co_await std::move(acking));
    auto row = store::upsert_conversation(*peer->store, conversation_id.to_string(), creator->username);
    CO_TRYV(co_await std::move(row));
  }
  co_return Result<void>{};
}

// What the callers of fetch_new_messages do: hold the MLS lock across the call.
inline AsyncResult<std::vector<FetchedMessage>> fetch_locked(SessionPtr session, common::Uuid conversation_id) {
  auto guard = co_await session->mls_lock.lock();
  auto fetching = fetch_new_messages(session, conversation_id);
  co_return co_await std::move(fetching);
}

inline AsyncResult<std::vector<store::HistoryRow>> history_of(SessionPtr session, common::Uuid conversation_id) {
  auto reading = store::conversation_messages(*session->store, conversation_id.to_string());
  co_return co_await std::move(reading);
}

inline std::size_t count_requests(const testnode::TestNode& node, std::string_view method, std::string_view path) {
  auto all = node.requests();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const testnode::Request& r) {
    return r.method == method && r.path == path;
  }));
}

inline std::vector<std::string> texts_of(const std::vector<FetchedMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.text);
  return out;
}

// The epoch of the conversation's group on this device.
inline AsyncResult<std::uint64_t> group_epoch(SessionPtr session, common::Uuid conversation_id) {
  auto guard = co_await session->mls_lock.lock();
  const ByteView id(conversation_id.bytes.data(), conversation_id.bytes.size());
  CO_TRY(mls::GroupState group, mls::load_group(*session->mls.provider, id));
  co_return group.epoch();
}

inline AsyncResult<std::optional<Bytes>> kv_value(SessionPtr session, std::string key) {
  auto reading = store::kv_get(*session->store, std::move(key));
  co_return co_await std::move(reading);
}

// The MLS state as the store holds it, as a snapshot, to be compared with
// mls::encode_storage_snapshot of the state in memory; none when nothing is stored.
inline AsyncResult<std::optional<Bytes>> stored_mls_state(SessionPtr session) {
  auto reading = session->store->records();
  CO_TRY(auto rows, co_await std::move(reading));
  if (rows.empty()) co_return std::optional<Bytes>();
  mls::Storage map;
  for (auto& [key, value] : rows) map.insert_or_assign(std::move(key), std::move(value));
  co_return mls::encode_storage_snapshot(mls::MlsStorage(std::move(map)));
}

inline AsyncResult<std::vector<store::ConversationRow>> local_rows(SessionPtr session) {
  auto reading = store::conversations(*session->store);
  co_return co_await std::move(reading);
}

// Runs an async result to completion and fails the test on error.
template <class T>
T must(asio::awaitable<Result<T>> op, std::chrono::milliseconds deadline = 30s) {
  Result<T> r = ravik::testing::run_async(std::move(op), deadline);
  if (!r.has_value()) throw std::runtime_error("operation failed: " + r.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A signed-in account on a profile of its own below `dir`, with a fresh identity.
inline SessionPtr connect_account(asio::any_io_executor blocking, const testnode::TestNode& node, const fs::path& dir,
                                  const std::string& user) {
  return must(connect_profile(std::move(blocking), node.address(), user, dir / user, random_identity(), false));
}

// Accounts with one or more devices each, every device on a profile of its own; the devices of
// one user share its identity keys.
class DevicesTest : public ::testing::Test {
 protected:
  // A signed-in device of `user` that has published `key_packages` key packages.
  SessionPtr device(const std::string& user, const std::string& profile, int key_packages = 1) {
    auto [it, fresh] = keys_.try_emplace(user);
    if (fresh) it->second = random_identity();
    SessionPtr s = must(connect_profile(exec_.blocking(), node_.address(), user, dir_.path() / profile, it->second,
                                        false));
    for (int i = 0; i < key_packages; ++i) must(upload_key_packages(s));
    return s;
  }

  Executor exec_{1, 2};
  testnode::TestNode node_;
  ravik::testing::TempDir dir_;
  std::map<std::string, crypto::IdentityKeys> keys_;
};

}  // namespace ravik::session::testing
