#pragma once
// One signed-in account on one node, shared by every task that talks to the node as that
// account, and the operations that build it, keep its bearer token fresh, and send and fetch
// its conversations' messages.
//
// Lock order: `mls_lock` first; under it `stashed_lock`, the token lock and, through a re-login,
// `relogin_lock`; under `relogin_lock` the token lock and the identity lock, one at a time and
// never together. The blocking mutexes are leaves, never held across a wait. No task takes
// `mls_lock` while it holds `relogin_lock`, the token lock or the identity lock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"
#include "base/async_mutex.h"
#include "base/async_rwlock.h"
#include "base/turns.h"
#include "base/bytes.h"
#include "base/result.h"
#include "base/task_group.h"
#include "common/uuid.h"
#include "core/net/node_api.h"
#include "core/store/store.h"
#include "core/wire/avatar_slots.h"
#include "core/wire/message_records.h"
#include "core/wire/transfer.h"
#include "core/wire/uuid_hash.h"
#include "crypto/identity.h"
#include "crypto/mls_storage.h"

namespace ravik::session {

// One decrypted incoming application message.
struct FetchedMessage {
  // The member whose leaf MLS authenticated, found by name in the member list; the node's
  // claim only when the member list cannot say.
  common::Uuid sender_user_id;
  std::int64_t id = 0;
  std::string text;  // invalid UTF-8 replaced by U+FFFD
  bool stored = true;  // false: kept in memory only, its history row could not be written
  // This device's own queued message, confirmed by its coming back: the local id it had.
  std::optional<std::int64_t> queued_id{};
  friend bool operator==(const FetchedMessage&, const FetchedMessage&) = default;
};

// A message kept on this device before it is posted (see store::QueuedRow).
using QueuedMessage = store::QueuedRow;

// The payload of a delivery that gave up: the message stays queued, to be sent again or dropped.
struct NotSent {
  std::int64_t queued_id = 0;
};

// How a queued message is posted: the wait after the first unanswered try, doubling up to the
// longest, and how long the tries go on before the message is reported not sent.
struct SendSettings {
  std::chrono::milliseconds first_retry{500};
  std::chrono::milliseconds longest_retry{std::chrono::seconds(30)};
  std::chrono::milliseconds patience{std::chrono::minutes(2)};
};

// A sent message: the node's id, and whether its history row was written.
struct SentMessage {
  std::int64_t id = 0;
  bool stored = true;
  // A fetch saw it come back before the answer and settled it: it was delivered as fetched.
  bool came_back = false;
  friend bool operator==(const SentMessage&, const SentMessage&) = default;
};

// A user who got a device in a conversation by a merged commit. `unverified`: the device was
// let in without the check against the user's identity key (the node could not or would not
// list the user's devices), which the user must be told of in that conversation.
struct NewDeviceNotice {
  std::string username;
  common::Uuid conversation_id;
  bool unverified = false;
  friend bool operator==(const NewDeviceNotice&, const NewDeviceNotice&) = default;
};

// The bounds of fetching. The product uses the defaults; tests shorten them.
struct FetchSettings {
  // Messages of a later epoch than the group's, kept per conversation until the commits before
  // them arrive: at most this many, for at most this long.
  std::size_t ahead_count = 256;
  std::chrono::seconds ahead_age{std::chrono::hours(24 * 7)};
  // Fetches of a batch whose history row cannot be written before the batch goes on without it.
  int row_attempts = 3;
  // How long a device check that the node fails to answer holds a conversation's batch back
  // before the device is let in unverified.
  std::chrono::milliseconds device_check_patience{std::chrono::minutes(5)};
  // Writes of a sent message's history row before the send reports it unstored.
  int sent_row_attempts = 3;
  // A conversation's fetch that failed (the node away, the store unable to write) is tried
  // again after this wait, doubling up to the longest; a store that cannot write waits longest.
  std::chrono::milliseconds fetch_retry_first{std::chrono::seconds(1)};
  std::chrono::milliseconds fetch_retry_longest{std::chrono::seconds(30)};
};

class Session {
 public:
  explicit Session(net::NodeApi node_api) : api(std::move(node_api)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Immutable after construction.
  net::NodeApi api;
  common::Uuid user_id;
  common::Uuid device_id;
  std::string username;
  std::string node_host;
  std::filesystem::path profile_dir;  // the folder of the store and the files
  std::filesystem::path files_dir;  // not created here
  std::shared_ptr<store::Store> store;

  // Guarded by `mls_lock` across every load-change-save sequence; the storage's own lock
  // covers single accesses. Replaced only while being built (device reset).
  mls::MlsContext mls;
  AsyncMutex mls_lock;

  AsyncMutex relogin_lock;

  // The account's identity keys behind a blocking read/write lock.
  mutable std::shared_mutex identity_mutex;
  crypto::IdentityKeys identity;

  // The bearer token; read through current_token, written only by relogin.
  AsyncRwLock token_lock;
  std::string token;

  // Messages fetched outside the normal delivery, by conversation.
  AsyncMutex stashed_lock;
  // Around each read and write of the stored list of blob deletions the node still owes.
  AsyncMutex blob_cleanup_lock;
  // The posts of one conversation (keyed by its id) leave in the order they were asked for, so a
  // reaction and its withdrawal, or two messages typed quickly, reach the node as they were made.
  OrderedTurns post_turns;
  std::unordered_map<common::Uuid, std::vector<FetchedMessage>, wire::UuidHash> stashed_messages;

  // The own commits that a running commit_with_retry posted without a clear answer, each with
  // whether a fetch has since found it stored (then that call, not the fetch, sends its
  // Welcome). Guarded by `mls_lock`.
  std::map<Bytes, bool> awaited_commits;
  // Per conversation, the signature keys of the leaves of users the node did not list at the
  // last check of its group (stray_leaves.h). Guarded by `mls_lock`.
  std::unordered_map<common::Uuid, std::set<Bytes>, wire::UuidHash> stray_leaves_seen;
  // The time limit of a commit post; none: the transfer time-out of its length. Tests shorten it.
  std::optional<std::chrono::milliseconds> commit_post_limit;

  // Known members who got a new device, and devices let in unverified, by merged commits.
  std::mutex new_device_notices_mutex;
  std::vector<NewDeviceNotice> new_device_notices;

  // Fetching: its bounds and its wall clock (tests set their own), and per conversation the
  // batches left for a later fetch: how often a history row failed, since when the device
  // checks went unanswered, and the messages shown though their rows could not be stored.
  FetchSettings fetch_settings;
  std::function<std::chrono::system_clock::time_point()> fetch_clock = std::chrono::system_clock::now;
  std::mutex fetch_retries_mutex;
  std::unordered_map<common::Uuid, int, wire::UuidHash> failed_row_fetches;
  std::unordered_map<common::Uuid, std::chrono::system_clock::time_point, wire::UuidHash> device_checks_failing_since;
  std::unordered_map<common::Uuid, std::vector<FetchedMessage>, wire::UuidHash> unstored_messages;
  // The conversations whose fetch task runs, each with whether a notice came meanwhile: one
  // fetch at a time per conversation, and one more after it for all the notices it missed.
  std::unordered_map<common::Uuid, bool, wire::UuidHash> fetches_running;

  // Posting queued messages, and the queued ones that a fetch found stored by the node (queued
  // id to the node's id), so that a delivery still trying stops.
  SendSettings send_settings;
  std::mutex settled_queued_mutex;
  std::unordered_map<std::int64_t, std::int64_t> settled_queued;

  // User id to user name, from the member lists seen, to tell who sent a message.
  std::mutex member_usernames_mutex;
  std::unordered_map<common::Uuid, std::string, wire::UuidHash> member_usernames;

  // (leaf identity, signature key) pairs that passed the device check.
  std::mutex verified_device_keys_mutex;
  std::set<std::pair<std::string, Bytes>> verified_device_keys;

  std::mutex last_membership_sync_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_membership_sync;
  // The least time between two membership syncs; tests shorten it.
  std::chrono::milliseconds membership_sync_pause{std::chrono::seconds(30)};

  std::mutex display_names_mutex;
  std::unordered_map<common::Uuid, std::string, wire::UuidHash> display_names;

  // None until the first successful listing; replaced whole on each refresh.
  std::mutex blocked_user_cache_mutex;
  std::optional<std::unordered_set<common::Uuid, wire::UuidHash>> blocked_user_cache;

  wire::TransferTable transfer_table;
  wire::AvatarSlotTable avatar_cache;

  // File transfers: the pool that runs their file work (the calling executor when empty), and
  // the unit of their retry waits (2, 4, 8, 16, 16 units), which tests shorten.
  asio::any_io_executor file_pool;
  std::chrono::milliseconds blob_retry_unit{1000};

  // The work started for this session (listener, fetches, previews, transfers): spawn it here,
  // so that it ends with the session.
  TaskGroup tasks;

  // The account address: user name and node name joined by "@".
  std::string user_at_node() const;

  // Ends the session for good: its tasks are cancelled, every node request in flight fails and
  // later ones are refused without reaching the node. Any thread; more than once is harmless.
  void end();
  bool ended() const { return tasks.closed(); }
};

using SessionPtr = std::shared_ptr<Session>;

// Builds a signed-in session: names the node, loads the MLS state, registers the identity key
// when the node lacks it, signs in by challenge and registers this device with its certificate.
// With `allow_device_reset`, a device the node calls revoked or conflicting is replaced once by
// a new one with a fresh MLS state. Nothing written before a failure is undone.
AsyncResult<SessionPtr> finish_connect(std::string node_address, std::string username,
                                       std::filesystem::path profile_dir, std::optional<std::string> invite,
                                       crypto::IdentityKeys identity, std::shared_ptr<store::Store> store,
                                       bool allow_device_reset);

// ---- Bearer token ----
asio::awaitable<std::string> current_token(SessionPtr session);
// Signs in again unless another task already replaced `failed_token`.
AsyncResult<void> relogin(SessionPtr session, std::string failed_token);
// True when `error` was a 401 and the re-login succeeded: the request may be sent once more.
AsyncResult<bool> relogin_if_unauthorized(SessionPtr session, std::string failed_token, Error error);
// Success when `secret` is the account's recovery phrase or its password.
AsyncResult<void> verify_current_secret(SessionPtr session, std::string secret);

// Runs `call(token)` with the current token and, after a 401 and a successful re-login, once
// more with the renewed one. `call` must take its token by value and own its captures.
template <class T, class Call>
AsyncResult<T> with_token_retry(SessionPtr session, Call call) {
  auto reading_token = current_token(session);
  std::string token = co_await std::move(reading_token);
  auto first_call = call(token);
  Result<T> first = co_await std::move(first_call);
  if (first.has_value()) co_return first;
  Error error = std::move(first).error();
  auto deciding = relogin_if_unauthorized(session, token, error);
  CO_TRY(bool again, co_await std::move(deciding));
  if (!again) co_return std::unexpected(std::move(error));
  auto rereading = current_token(session);
  std::string renewed = co_await std::move(rereading);
  auto second_call = call(renewed);
  co_return co_await std::move(second_call);
}

// ---- Messages ----
// Encrypts `plaintext` in the conversation's group and keeps the message queued together with
// the advanced MLS state, in one write, before anything leaves the device. Takes `mls_lock`.
AsyncResult<QueuedMessage> queue_message(SessionPtr session, common::Uuid conversation_id, std::string plaintext);
// Posts the queued ciphertext, unchanged, until the node answers: unanswered tries and server
// errors are tried again with a growing wait, up to `send_settings.patience`. The answer (or a
// fetch that found the message stored first) turns the queued message into its history row.
// A refusal, or the end of patience, fails with NotSent and leaves the message queued. Unless
// `fresh` (queued by this process and never posted), the node is first asked whether it holds
// the message already.
AsyncResult<SentMessage> deliver_queued_message(SessionPtr session, QueuedMessage message, bool fresh = false);
// Every queued message of the profile, oldest first (after a restart: those still to be sent).
AsyncResult<std::vector<QueuedMessage>> queued_messages(SessionPtr session);
// Gives a queued message up; false when it had already been settled or dropped.
AsyncResult<bool> drop_queued_message(SessionPtr session, std::int64_t queued_id);
// queue_message, then deliver_queued_message: the node's message id, marked unstored when the
// history row could not be written after a few tries (the message is sent).
AsyncResult<SentMessage> send_message(SessionPtr session, common::Uuid conversation_id, std::string plaintext);
// Stores one history row; call signals are never stored.
AsyncResult<void> store_history_message(SessionPtr session, std::string text, common::Uuid conversation_id,
                                        std::int64_t message_id, common::Uuid sender,
                                        std::optional<std::string> created_at);
// The same, a failure only logged.
asio::awaitable<void> save_history_message(SessionPtr session, std::string text, common::Uuid conversation_id,
                                           std::int64_t message_id, common::Uuid sender,
                                           std::optional<std::string> created_at);
// Brings one conversation up to date. The caller holds `mls_lock` for the whole call.
AsyncResult<std::vector<FetchedMessage>> fetch_new_messages(SessionPtr session, common::Uuid conversation_id);
// The same in two steps, so that the node's answers for several conversations can be awaited at
// once while their processing still goes one at a time. The first needs no lock: it asks the node
// for the messages after the last one kept. The second processes them; the caller holds
// `mls_lock` for the whole call, and messages kept meanwhile by another fetch are skipped.
struct NewMessages {
  std::int64_t since = 0;  // the last message id kept when they were asked for
  std::vector<wire::NodeMessage> messages;
};
AsyncResult<NewMessages> get_new_messages(SessionPtr session, common::Uuid conversation_id);
AsyncResult<std::vector<FetchedMessage>> process_new_messages(SessionPtr session, common::Uuid conversation_id,
                                                              NewMessages fetched);

// ---- Stash ----
// Appends messages that a catch-up fetch brought outside the normal delivery.
asio::awaitable<void> stash_messages(SessionPtr session, common::Uuid conversation_id,
                                     std::vector<FetchedMessage> messages);
// Removes the conversation's stashed messages and returns them in the order they were stashed.
asio::awaitable<std::vector<FetchedMessage>> take_stashed_messages(SessionPtr session, common::Uuid conversation_id);

// ---- Caches ----
std::vector<NewDeviceNotice> take_pending_list(Session& session);
std::unordered_map<common::Uuid, std::string, wire::UuidHash> session_mutex_snapshot(Session& session);
void cache_display_name(Session& session,
                        std::optional<std::pair<common::Uuid, std::optional<std::string>>> entry);

}  // namespace ravik::session
