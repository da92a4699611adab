/*
 * Decides whether the devices in an MLS group are vouched for by their users, and remembers those
 * that are not. A leaf passes when its identity belongs to this node, the node lists its signature
 * key for that user, and the user's identity key signed the device certificate. Passed pairs are
 * cached in the session under a mutex, while unanswered checks start a wait for each conversation.
 * On a join the check runs over the other members' leaves, and the keys of those that fail are
 * kept in the store for later lookups.
 */
#include "core/session/device_leaves.h"

#include <iostream>
#include <utility>

#include "base/bytes.h"
#include "common/text.h"
#include "core/net/endpoints_devices.h"
#include "core/net/endpoints_identity.h"
#include "core/wire/http_error.h"
#include "core/wire/user_address.h"
#include "crypto/key_packages.h"

namespace ravik::session {
namespace device_leaves {

// The parameters are taken by value, so the coroutine's frame owns them across the wait, whatever
// becomes of the lambda that passed them in.
AsyncResult<std::vector<wire::DeviceRecord>> get_devices(SessionPtr session, std::string token, std::string user) {
  auto getting = net::api_get_user_devices(session->api, std::move(token), std::move(user));
  co_return co_await std::move(getting);
}

}  // namespace device_leaves

// The tests run from local to remote: identity, cache, device list, then certificate. An error
// means the question stayed open and may be asked again; kRejected is a definite answer. Neither
// is cached.
AsyncResult<LeafCheck> check_device_leaf(SessionPtr session, mls::NewLeaf leaf) {
  std::optional<std::string> user = mls::local_username(leaf.identity, session->node_host);
  if (!user) {
    std::cerr << "[devices] ОТВЕРГНУТ лист " << common::escape_for_log(leaf.identity) << ": чужой узел\n";
    co_return LeafCheck::kRejected;
  }
  // Identity and key are cached as a pair, so a known key that turns up under another identity is
  // checked from the start.
  std::pair<std::string, Bytes> pair{leaf.identity, leaf.signature_key};
  {
    // The inner block releases the mutex before the first co_await; a lock held over a wait could
    // end up being released on another thread.
    std::lock_guard lock(session->verified_device_keys_mutex);
    if (session->verified_device_keys.contains(pair)) co_return LeafCheck::kPasses;
  }

  auto listing = with_token_retry<std::vector<wire::DeviceRecord>>(
      session, [session, user = *user](std::string token) { return device_leaves::get_devices(session, std::move(token), user); });
  Result<std::vector<wire::DeviceRecord>> devices = co_await std::move(listing);
  if (!devices.has_value()) {
    const wire::HttpError* http = devices.error().find<wire::HttpError>();
    // No list (as for a deleted account) vouches for no device: it waits as an unanswered
    // check does, or a node could let any leaf in by answering 404.
    const char* why = (http != nullptr && http->status == 404) ? " не числятся на узле (404)" : " не получены";
    std::cerr << "[devices] устройства " << common::escape_for_log(*user) << why << " ("
              << common::escape_for_log(devices.error().text()) << ") — лист не проверен, пакет будет получен снова\n";
    co_return std::unexpected(std::move(devices).error());
  }
  // Points into `devices`, which must stay alive and unchanged until the certificate has been
  // checked.
  const wire::DeviceRecord* match = nullptr;
  for (const wire::DeviceRecord& device : *devices) {
    if (device.signature_pubkey == leaf.signature_key) {
      match = &device;
      break;
    }
  }
  if (match == nullptr) {
    std::cerr << "[devices] ОТВЕРГНУТ лист " << common::escape_for_log(*user) << ": нет такого действующего устройства\n";
    co_return LeafCheck::kRejected;
  }

  auto looking_up = net::api_get_identity_pubkey(session->api, *user);
  Result<std::optional<Bytes>> identity_key = co_await std::move(looking_up);
  if (!identity_key.has_value()) {
    std::cerr << "[devices] ключ-личность " << common::escape_for_log(*user) << " не получен ("
              << common::escape_for_log(identity_key.error().text()) << ") — лист не проверен, пакет будет получен снова\n";
    co_return std::unexpected(std::move(identity_key).error());
  }
  // The two layers mean different things: an error above is a question not answered, while an
  // empty optional is an answer without a key, and without a key no certificate can be verified.
  if (!identity_key->has_value()) co_return LeafCheck::kRejected;
  // The certificate is checked over the full address, rebuilt from the local name and this node's
  // host, together with the leaf's own signature key. A certificate issued for another address or
  // another key therefore does not fit.
  const std::string address = wire::user_at_node(*user, session->node_host);
  const Bytes address_bytes(address.begin(), address.end());
  if (!crypto::verify_device_cert(**identity_key, address_bytes, leaf.signature_key, match->cert)) {
    std::cerr << "[devices] ОТВЕРГНУТ лист " << common::escape_for_log(*user) << ": сертификат устройства не подписан его ключом\n";
    co_return LeafCheck::kRejected;
  }
  // Two checks of the same new leaf may both get this far; the second insert changes nothing.
  std::lock_guard lock(session->verified_device_keys_mutex);
  session->verified_device_keys.insert(std::move(pair));
  co_return LeafCheck::kPasses;
}

bool device_check_wait_over(Session& session, const common::Uuid& conversation_id) {
  const auto now = session.fetch_clock();
  std::lock_guard lock(session.fetch_retries_mutex);
  // try_emplace keeps an existing time, so only the first call sets the start. With a patience of
  // 10 minutes and a start at 12:00, a call at 12:05 gives false and one at 12:10 gives true.
  const auto since = session.device_checks_failing_since.try_emplace(conversation_id, now).first->second;
  return now - since >= session.fetch_settings.device_check_patience;
}

// Goes through the leaves in turn and stops at the first unanswered check while the wait still
// runs. Leaves that passed by then are in the cache, so the next attempt does not ask the node
// about them again.
AsyncResult<std::vector<mls::NewLeaf>> check_joined_leaves(SessionPtr session, common::Uuid conversation_id,
                                                           mls::GroupState group, std::uint32_t signer) {
  std::vector<mls::NewLeaf> failed;
  for (mls::MemberLeaf& member : mls::other_member_leaves(group)) {
    const bool made_the_group = member.index == signer;
    auto checking = check_device_leaf(session, member.leaf);
    Result<LeafCheck> check = co_await std::move(checking);
    if (!check.has_value()) {
      if (!device_check_wait_over(*session, conversation_id)) co_return std::unexpected(std::move(check).error());
      std::cerr << "[devices] лист " << common::escape_for_log(member.leaf.identity)
                << " так и не проверен — вступаем, его сообщения не приписываются никому\n";
      // Replaces the error with a value, so the tests below can read the check. kUnlisted is not a
      // rejection: the leaf goes into `failed` and the loop continues.
      check = LeafCheck::kUnlisted;
    }
    if (*check == LeafCheck::kRejected && made_the_group) {
      // Whoever signed the group info chose the group's secrets: joining would let it read
      // everything written there.
      std::cerr << "[devices] группа " << conversation_id.to_string() << " создана непроверенным устройством "
                << common::escape_for_log(member.leaf.identity) << " — не вступаем\n";
      co_return fail("группу создало непроверенное устройство " + member.leaf.identity);
    }
    if (*check != LeafCheck::kPasses) failed.push_back(std::move(member.leaf));
  }
  // The start time is cleared only once all leaves are through, so unanswered checks at a later
  // time get a full wait of their own.
  std::lock_guard lock(session->fetch_retries_mutex);
  session->device_checks_failing_since.erase(conversation_id);
  co_return failed;
}

std::string untrusted_leaves_key(const common::Uuid& conversation_id) {
  return "untrusted_leaves:" + conversation_id.to_string();
}

// Each key is stored as a 4-byte big-endian length followed by its bytes: a 32-byte key takes 36
// bytes, starting 00 00 00 20. Identities are not stored, and no leaves give an empty value.
Bytes encode_untrusted_leaves(const std::vector<mls::NewLeaf>& leaves) {
  Bytes out;
  for (const mls::NewLeaf& leaf : leaves) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    // The pointer is taken after the resize, which may have moved the buffer; `at` stays valid as
    // an offset.
    put_be(out.data() + at, leaf.signature_key.size(), 4);
    out.insert(out.end(), leaf.signature_key.begin(), leaf.signature_key.end());
  }
  return out;
}

std::set<Bytes> decode_untrusted_leaves(ByteView stored) {
  std::set<Bytes> out;
  std::size_t at = 0;
  // `at` never passes the size, so the unsigned subtraction cannot wrap. For one 32-byte key it
  // goes 0, 4, 36 and the loop ends.
  while (stored.size() - at >= 4) {
    const std::uint64_t length = get_be(stored.data() + at, 4);
    at += 4;
    // A length larger than what is left ends the reading; the keys decoded before it are still
    // returned.
    if (length > stored.size() - at) break;
    out.emplace(stored.begin() + static_cast<std::ptrdiff_t>(at),
                stored.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return out;
}

AsyncResult<std::set<Bytes>> load_untrusted_leaves(SessionPtr session, common::Uuid conversation_id) {
  auto reading = store::kv_get(*session->store, untrusted_leaves_key(conversation_id));
  CO_TRY(std::optional<Bytes> stored, co_await std::move(reading));
  if (!stored) co_return std::set<Bytes>{};
  co_return decode_untrusted_leaves(*stored);
}

AsyncResult<void> keep_untrusted_leaves(SessionPtr session, common::Uuid conversation_id,
                                        std::vector<mls::NewLeaf> leaves) {
  auto reading = store::kv_get(*session->store, untrusted_leaves_key(conversation_id));
  CO_TRY(std::optional<Bytes> stored, co_await std::move(reading));
  // Nothing to keep and nothing kept from before: no row for every conversation.
  if (leaves.empty() && !stored) co_return Result<void>{};
  // With no failed leaves but an earlier row, this writes an empty value over it, which decodes to
  // an empty set. Keys from an earlier join of the same conversation do not linger.
  auto writing = store::kv_put(*session->store, untrusted_leaves_key(conversation_id), encode_untrusted_leaves(leaves));
  co_return co_await std::move(writing);
}

void notice_untrusted_leaves(Session& session, const common::Uuid& conversation_id,
                             const std::vector<mls::NewLeaf>& leaves) {
  std::lock_guard lock(session.new_device_notices_mutex);
  for (const mls::NewLeaf& leaf : leaves) {
    // An identity that does not belong to this node yields no local name, so the notice then shows
    // the identity as the leaf states it.
    std::optional<std::string> user = mls::local_username(leaf.identity, session.node_host);
    session.new_device_notices.push_back(NewDeviceNotice{user.value_or(leaf.identity), conversation_id, true});
  }
}

}  // namespace ravik::session
