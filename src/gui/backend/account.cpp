/*
 * Opens profiles and answers account commands for the backend loop. The three sign-in handlers
 * differ in the ProfileRequest they fill; sign_in hands it to open_profile, which opens the store,
 * settles the identity key and connects without touching the loop's state. Once that has
 * succeeded, sign_in ends the earlier session, puts the new one in state.session, emits events and
 * starts the background work. The other handlers act on state.session and return without an event
 * when there is none, except the node description, which needs no session.
 */
#include "gui/backend/account.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <iostream>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "common/username.h"
#include "crypto/primitives.h"
#include "core/net/endpoints_identity.h"
#include "core/net/node_api.h"
#include "core/session/file_transfer.h"
#include "core/session/groups.h"
#include "core/session/history.h"
#include "core/session/history_transfers.h"
#include "core/session/servers.h"
#include "core/store/store.h"
#include "core/wire/node_errors.h"
#include "core/wire/user_address.h"
#include "crypto/identity.h"
#include "gui/backend/files_state.h"
#include "crypto/safety_number.h"
#include "gui/backend/history_replay.h"
#include "gui/backend/listener.h"
#include "gui/backend/messages.h"
#include "gui/backend/node_info_task.h"
#include "gui/backend/report.h"
#include "i18n/i18n.h"

namespace ravik::backend {

namespace {

namespace fs = std::filesystem;
using session::SessionPtr;

enum class SignInKind { kSaved, kCreate, kSecret };

// The kind decides which optionals are filled: a saved sign-in has neither, an account creation
// may have an invite but no secret, and a sign-in with a secret has the secret and perhaps an
// invite.
struct ProfileRequest {
  SignInKind kind = SignInKind::kSaved;
  std::string node_address;
  std::string profile_dir;
  std::string typed_username;
  std::optional<std::string> invite;
  std::optional<LoginSecret> secret;
};

struct OpenedProfile {
  SessionPtr session;
  std::string recovery_phrase;  // only for a new account
};

// The request and username are held by reference across awaits, so the caller must keep them alive
// until this finishes; open_profile has both in its own frame.
AsyncResult<crypto::IdentityKeys> identity_for(const ProfileRequest& request, const std::string& username,
                                               std::shared_ptr<store::Store> store) {
  // Saved sign-ins and new accounts both come this way, as neither carries a typed secret.
  if (!request.secret) {
    auto loading = crypto::identity::load_or_create(store);
    co_return co_await std::move(loading);
  }
  std::optional<crypto::IdentityKeys> keys;
  // Deriving from a password also takes the node's address and the username, so both must be the
  // ones the account uses. A recovery phrase yields the key from its words alone.
  if (request.secret->kind == LoginSecret::Kind::kPassword) {
    auto deriving = net::password_identity(net::node_api_base(request.node_address), username, request.secret->text);
    CO_TRY(crypto::IdentityKeys derived, co_await std::move(deriving));
    keys.emplace(std::move(derived));
  } else {
    CO_TRY(crypto::IdentityKeys derived, crypto::from_mnemonic(request.secret->text));
    keys.emplace(std::move(derived));
  }
  // The key is stored before the connection is tried; if it cannot be saved, the sign-in ends
  // here.
  auto saving = crypto::save_login_key(*keys, store);
  CO_TRYV(co_await std::move(saving));
  co_return std::move(*keys);
}

// The identity to sign in with when a key change left its outcome unknown: the kept new key
// when the node holds it (it becomes the login key), else `identity` (and the kept key goes once
// the node is known to hold another). A node that cannot be asked decides nothing; the sign-in
// then tries `identity` and the kept key stays for the next one.
AsyncResult<crypto::IdentityKeys> settle_pending_key(crypto::IdentityKeys identity, std::string node_address,
                                                    std::string username, std::shared_ptr<store::Store> store) {
  auto loading = crypto::load_pending_login_key(store);
  CO_TRY(std::optional<crypto::IdentityKeys> pending, co_await std::move(loading));
  if (!pending) co_return std::move(identity);
  auto looking_up = net::api_get_identity_pubkey(net::node_api_base(node_address), username);
  Result<std::optional<Bytes>> known = co_await std::move(looking_up);
  // A failed request and an answer without a key are treated alike: neither shows which key is in
  // force, so the pending one stays stored.
  if (!known.has_value() || !known->has_value()) co_return std::move(identity);
  // The new key is saved as the login key before the pending copy is cleared below. If the save
  // fails, the early return leaves the pending copy in place, so the key the node holds is not
  // lost.
  if (**known == pending->public_key()) {
    auto saving = crypto::save_login_key(*pending, store);
    CO_TRYV(co_await std::move(saving));
    identity = std::move(*pending);
  }
  // Reached on a match and on a mismatch: by now the pending key has either become the login key
  // or been shown not to be the account's key.
  auto clearing = crypto::clear_pending_login_key(store);
  CO_TRYV(co_await std::move(clearing));
  co_return std::move(identity);
}

// Everything up to the signed-in session; nothing of the loop changes here.
AsyncResult<OpenedProfile> open_profile(ProfileRequest request, asio::any_io_executor blocking) {
  const std::string username = common::normalize_username(request.typed_username);
  // The name rules are applied to new accounts only; an existing account signs in under the
  // normalized name without this check. It runs before the directory is created, so a bad name
  // touches nothing on disk.
  if (request.kind == SignInKind::kCreate) {
    if (auto broken = common::validate_username(username)) co_return fail(common::message(*broken));
  }
  const fs::path dir(request.profile_dir);
  std::error_code ec;
  // A directory that already exists is no error here, which lets the same call serve first and
  // later sign-ins.
  fs::create_directories(dir, ec);
  if (ec) co_return fail(ec.message());
  auto opening = store::Store::open(blocking, dir / store::kStoreFileName);
  CO_TRY(store::Store opened, co_await std::move(opening));
  auto store = std::make_shared<store::Store>(std::move(opened));
  auto obtaining = identity_for(request, username, store);
  // Held as a plain Result instead of going through CO_TRY at once, since an early return on
  // failure would skip the wipe below.
  Result<crypto::IdentityKeys> obtained = co_await std::move(obtaining);
  // The password or phrase as typed has done its work, whichever way it went.
  if (request.secret) crypto::wipe(request.secret->text.data(), request.secret->text.size());
  CO_TRY(crypto::IdentityKeys from_profile, std::move(obtained));
  auto settling = settle_pending_key(std::move(from_profile), request.node_address, username, store);
  CO_TRY(crypto::IdentityKeys identity, co_await std::move(settling));
  OpenedProfile out;
  // The phrase is made from the settled identity, the same one that is handed to finish_connect,
  // so it restores the key the account is created with.
  if (request.kind == SignInKind::kCreate) {
    CO_TRY(std::string phrase, crypto::to_mnemonic(identity));
    out.recovery_phrase = std::move(phrase);
  }
  const bool with_password =
      request.secret.has_value() && request.secret->kind == LoginSecret::Kind::kPassword;
  std::optional<std::string> invite;
  // An invite is passed on for a new account or a password sign-in. With a recovery phrase it is
  // dropped, even if one was typed.
  if (request.kind == SignInKind::kCreate || with_password) invite = request.invite;
  // True for both a password and a phrase; a saved sign-in and an account creation do not allow a
  // device reset.
  const bool allow_device_reset = request.kind == SignInKind::kSecret;
  auto connecting = session::finish_connect(request.node_address, username, dir, std::move(invite),
                                            std::move(identity), store, allow_device_reset);
  CO_TRY(SessionPtr signed_in, co_await std::move(connecting));
  out.session = std::move(signed_in);
  co_return out;
}

// Picks the status text for a failed key-package refresh by the way the user signed in. The return
// after the switch serves values outside the enumerators.
const char* key_refresh_failure_id(SignInKind kind) {
  switch (kind) {
    case SignInKind::kSaved:
      return "gui-backend-spawn-backend-1";
    case SignInKind::kCreate:
      return "gui-backend-spawn-backend-2";
    case SignInKind::kSecret:
      return "gui-backend-spawn-backend-3";
  }
  return "gui-backend-spawn-backend-1";
}

// What a sign-in found on disk before it began, so that a failed first sign-in leaves nothing:
// a profile exists only once a sign-in or an account creation has succeeded.
struct ProfileBefore {
  fs::path dir;
  bool dir_existed = false;
  bool store_existed = false;
};

// Has to run before open_profile, which creates both the directory and the store; afterwards the
// two flags would say nothing about the earlier state.
ProfileBefore profile_before(const std::string& profile_dir) {
  ProfileBefore out{fs::path(profile_dir)};
  std::error_code ec;
  out.dir_existed = fs::exists(out.dir, ec);
  out.store_existed = fs::exists(out.dir / store::kStoreFileName, ec);
  return out;
}

// Three cases: with an earlier store nothing is touched; with no earlier directory the whole
// directory goes; with a directory but no store only the store's own files go, so whatever else
// the user kept there stays.
void remove_failed_profile(const ProfileBefore& before) {
  if (before.store_existed) return;
  std::error_code ec;
  if (!before.dir_existed) {
    fs::remove_all(before.dir, ec);
  } else {
    // The empty suffix is the database itself, the others are the side files SQLite may leave next
    // to it. Removing a file that does not exist is not an error.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      fs::remove(before.dir / (std::string(store::kStoreFileName) + suffix), ec);
    }
  }
  if (ec) std::cerr << "[sign_in] профиль после неудачного входа не удалён: " << ec.message() << '\n';
}

// Runs one sign-in from request to refreshed key packages. Failures after the session is installed
// do not undo the sign-in: they cost an event or show a status.
asio::awaitable<void> sign_in(LoopState& state, ProfileRequest request) {
  // Kind and profile state are taken first because the request is moved into open_profile below.
  const SignInKind kind = request.kind;
  const ProfileBefore before = profile_before(request.profile_dir);
  // A placeholder error, so that the result can be assigned inside the scope below and read after
  // it.
  Result<OpenedProfile> opened = fail(std::string());
  {
    // Scoped so that the store the attempt opened is closed before a failed profile goes.
    auto opening = open_profile(std::move(request), state.context.blocking);
    opened = co_await std::move(opening);
  }
  // state.session has not been touched yet, so a failed attempt leaves an earlier session running.
  if (!opened.has_value()) {
    remove_failed_profile(before);
    emit(state.emit, sign_in_error_event(opened.error()));
    co_return;
  }
  SessionPtr session = std::move(opened->session);
  // The hook sees the session before it is installed in the loop and before this function starts
  // any task on it.
  if (state.context.options.prepare_session) state.context.options.prepare_session(*session);
  auto listing = session::local_conversations(session);
  auto rows = co_await std::move(listing);
  // If the local list cannot be read, the sign-in goes on with an empty one.
  std::vector<ConversationEntry> conversations = rows.has_value() ? conversation_entries(*rows) : std::vector<ConversationEntry>{};
  // A sign-in over another ends the earlier session and what it started.
  end_session(state);
  state.session = session;
  files_state().set_files_dir(session->files_dir);
  const std::string own_address = session::own_user_address(*session);
  // Only a new account gets the recovery phrase, moved out so that no copy stays in `opened`. Its
  // own display name is not looked up, as it is for the other two kinds.
  if (kind == SignInKind::kCreate) {
    emit(state.emit, event::Registered{conversations, session->username, own_address, session->user_id,
                                       std::move(opened->recovery_phrase)});
  } else {
    emit(state.emit, event::SignedIn{conversations, session->username, own_address, session->user_id});
    auto naming = session::display_name_of(session, session->user_id);
    auto name = co_await std::move(naming);
    // A failed lookup is reported in the same way as an account without a display name.
    emit(state.emit, event::OwnDisplayName{name.has_value() ? std::move(*name) : std::nullopt});
  }
  auto listing_servers = session::list_servers(session);
  auto servers = co_await std::move(listing_servers);
  if (servers.has_value()) emit(state.emit, event::Servers{std::move(*servers)});
  auto marking = fetch_voice_unencrypted(session, state.emit);
  co_await std::move(marking);
  // Awaited before the fetch below is started, so the replay of these conversations is not mixed
  // with what that fetch brings in.
  auto replaying = replay_history(conversations, session, state.emit, state.context.tasks);
  co_await std::move(replaying);
  auto asking_offer = session::should_offer_history(session);
  auto offer = co_await std::move(asking_offer);
  // An error while asking counts as no offer.
  if (offer.has_value() && *offer) emit(state.emit, event::HistoryOfferAvailable{});
  // What came while the program was closed is fetched now, not at the first periodic refresh.
  std::vector<Uuid> conversation_ids;
  for (const ConversationEntry& c : conversations) conversation_ids.push_back(c.conversation_id);
  fetch_every_conversation(session, state.wake, state.context.tasks, conversation_ids);
  (void)session->tasks.spawn(state.context.tasks,
                             listen(session, state.wake, state.context.options.listen, state.context.tasks));
  // Blobs of uploads that ended unfinished, whose deletion an earlier session could not make.
  (void)session->tasks.spawn(state.context.tasks, session::keep_cleaning_up_blobs(session));
  auto resuming = resume_queued_messages(state, session);
  co_await std::move(resuming);
  // Left to the end because it makes five uploads in turn; by now the conversations have been
  // emitted and listening has been started.
  auto refreshing = refresh_key_packages(session);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed.has_value()) {
    emit(state.emit, failure_status(key_refresh_failure_id(kind), refreshed.error()));
  }
}

AsyncResult<void> upload_one_key_package(SessionPtr session) {
  // The upload saves the MLS storage, which every other MLS change also writes.
  auto guard = co_await session->mls_lock.lock();
  auto uploading = session::upload_key_packages(session);
  // Awaiting inside this coroutine, rather than handing the awaitable back, keeps the guard alive
  // until the upload is over.
  co_return co_await std::move(uploading);
}

}  // namespace

AsyncResult<void> refresh_key_packages(SessionPtr session) {
  // The MLS lock is taken and released for each package, so other MLS work can run between
  // uploads. Packages uploaded before a failure are not withdrawn.
  for (int i = 0; i < 5; ++i) {
    auto uploading = upload_one_key_package(session);
    CO_TRYV(co_await std::move(uploading));
  }
  co_return Result<void>{};
}

asio::awaitable<void> handle(LoopState& state, command::SignIn c) {
  // The values follow the field order of ProfileRequest. Address, directory and username are all
  // strings, so a swapped pair would still compile.
  ProfileRequest request{SignInKind::kSaved, std::move(c.node_address), std::move(c.profile_dir),
                         std::move(c.username), std::nullopt, std::nullopt};
  auto signing_in = sign_in(state, std::move(request));
  co_await std::move(signing_in);
}

asio::awaitable<void> handle(LoopState& state, command::CreateAccount c) {
  // Without a secret, identity_for goes to load_or_create for the new account's key.
  ProfileRequest request{SignInKind::kCreate, std::move(c.node_address), std::move(c.profile_dir),
                         std::move(c.username), std::move(c.invite), std::nullopt};
  auto signing_in = sign_in(state, std::move(request));
  co_await std::move(signing_in);
}

asio::awaitable<void> handle(LoopState& state, command::SignInWithSecret c) {
  ProfileRequest request{SignInKind::kSecret, std::move(c.node_address), std::move(c.profile_dir),
                         std::move(c.username), std::move(c.invite), std::move(c.secret)};
  auto signing_in = sign_in(state, std::move(request));
  co_await std::move(signing_in);
}

asio::awaitable<void> handle(LoopState& state, command::FetchNodeInfo c) {
  // Built on the first probe and reused for later ones.
  if (!state.node_probe_client) state.node_probe_client = net::build_http_client();
  // Detached on the loop's task executor and not tied to a session, so a slow node does not hold
  // up this handler, and ending a session does not cancel the probe.
  asio::co_spawn(state.context.tasks, node_info_task(std::move(c.node_address), *state.node_probe_client, state.emit),
                 asio::detached);
  // With no await in the body, this statement is what makes the function a coroutine.
  co_return;
}

asio::awaitable<void> handle(LoopState& state, command::RefreshKeyPackages) {
  if (!state.session) co_return;
  // Uploads one package, where a sign-in uploads five; it takes the MLS lock in the same way.
  auto uploading = upload_one_key_package(state.session);
  auto uploaded = co_await std::move(uploading);
  if (uploaded.has_value()) {
    emit(state.emit, info_status("gui-backend-spawn-backend-4"));
  } else {
    emit(state.emit, event::ErrorText{wire::error_text(uploaded.error())});
  }
}

asio::awaitable<void> handle(LoopState& state, command::AcceptPendingInvites) {
  if (!state.session) co_return;
  // A pointer of its own keeps the session alive across the awaits below, whatever happens to
  // state.session meanwhile.
  SessionPtr session = state.session;
  auto accepting = session::accept_pending_welcomes(session);
  auto accepted = co_await std::move(accepting);
  if (!accepted.has_value()) {
    emit(state.emit, event::ErrorText{wire::error_text(accepted.error())});
    co_return;
  }
  // No invite was accepted, so the lists have not changed and a status is enough.
  if (accepted->empty()) {
    emit(state.emit, info_status("gui-backend-spawn-backend-5"));
    co_return;
  }
  auto listing = session::local_conversations(session);
  auto rows = co_await std::move(listing);
  // Joining has already happened by now. A list that cannot be read is simply not sent, and the
  // closing status is emitted all the same.
  if (rows.has_value()) emit(state.emit, event::Conversations{conversation_entries(*rows)});
  auto listing_servers = session::list_servers(session);
  auto servers = co_await std::move(listing_servers);
  if (servers.has_value()) emit(state.emit, event::Servers{std::move(*servers)});
  emit(state.emit, info_status("gui-backend-spawn-backend-6"));
}

asio::awaitable<void> handle(LoopState& state, command::CheckUserExists c) {
  if (!state.session) co_return;
  Result<std::string> name = session::parse_user_ref(*state.session, c.user_ref);
  if (!name.has_value()) {
    // A name against the user-name rules is told which rule; another node's address only names
    // nobody here.
    if (name.error().text() != i18n::tr("core-foreign-node")) emit(state.emit, event::ErrorText{name.error().text()});
    // A reference that does not parse is answered at once as "does not exist", without asking the
    // node.
    emit(state.emit, event::UserExists{std::move(c.user_ref), false});
    co_return;
  }
  // Asked without a token: the check is public.
  auto asking = net::api_get_identity_exists(state.session->api, *name);
  auto exists = co_await std::move(asking);
  // A failed request emits nothing, because it shows neither that the user exists nor that they do
  // not.
  if (exists.has_value()) emit(state.emit, event::UserExists{std::move(c.user_ref), *exists});
}

asio::awaitable<void> handle(LoopState& state, command::RequestSafetyNumber c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  Result<std::string> name = session::parse_user_ref(*session, c.peer);
  if (!name.has_value()) {
    emit(state.emit, event::ErrorText{wire::error_text(name.error())});
    co_return;
  }
  auto looking_up = net::api_get_identity_pubkey(session->api, *name);
  auto peer_key = co_await std::move(looking_up);
  if (!peer_key.has_value()) {
    emit(state.emit, event::ErrorText{wire::error_text(peer_key.error())});
    co_return;
  }
  // The request worked but the node has no key for this name: the event goes out without a number,
  // which sets it apart from the error above.
  if (!*peer_key) {
    emit(state.emit, event::SafetyNumber{std::move(c.peer), std::nullopt});
    co_return;
  }
  // Both sides enter the number as full addresses with the node's host, not as the text the user
  // typed.
  const std::string peer_address = wire::user_at_node(*name, session->node_host);
  const std::string own_address = session::own_user_address(*session);
  Bytes own_key;
  {
    // A password change replaces session->identity under the exclusive lock, so the key is copied
    // under the shared one. The scope ends before the number is computed, and no await happens
    // while the lock is held.
    std::shared_lock lock(session->identity_mutex);
    own_key = session->identity.public_key();
  }
  std::string number = crypto::safety_number(as_bytes(own_address), own_key, as_bytes(peer_address), **peer_key);
  emit(state.emit, event::SafetyNumber{std::move(c.peer), std::move(number)});
}

}  // namespace ravik::backend
