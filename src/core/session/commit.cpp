#include "core/session/commit.h"

#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include "common/text.h"
#include "core/net/endpoints_members.h"
#include "core/net/endpoints_messages.h"
#include "core/session/commits_in_doubt.h"
#include "core/session/groups.h"
#include "core/wire/node_errors.h"
#include "crypto/key_packages.h"
#include "crypto/mls_storage.h"
#include "i18n/i18n.h"

namespace ravik::session {
namespace {

// The failure of a post itself, noted apart from the result: after a 401 whose re-login failed,
// the result is the re-login's failure, while the node's answer to the commit tells whether it
// may hold the commit.
using PostFailure = std::shared_ptr<std::optional<Error>>;

AsyncResult<std::int64_t> post_commit_noting(SessionPtr session, common::Uuid conversation_id, Bytes commit,
                                             std::uint64_t commit_epoch, std::string token, PostFailure failure) {
  auto posting = net::api_post_conversation_messages(session->api, std::move(token), conversation_id, commit,
                                                     commit_epoch, session->commit_post_limit);
  Result<std::int64_t> posted = co_await std::move(posting);
  if (posted.has_value()) {
    failure->reset();
  } else {
    *failure = posted.error();
  }
  co_return posted;
}

struct CommitPostCall {
  SessionPtr session;
  common::Uuid conversation_id;
  Bytes commit;
  std::uint64_t commit_epoch = 0;
  PostFailure failure;
  AsyncResult<std::int64_t> operator()(std::string token) const {
    return post_commit_noting(session, conversation_id, commit, commit_epoch, std::move(token), failure);
  }
};

AsyncResult<void> put_group_info(SessionPtr session, common::Uuid conversation_id, std::uint64_t epoch,
                                 Bytes group_info) {
  auto call = [session, conversation_id, epoch, group_info = std::move(group_info)](std::string token) {
    return net::api_put_conversation_group_info(session->api, std::move(token), conversation_id, epoch, group_info);
  };
  auto putting = with_token_retry<void>(session, std::move(call));
  co_return co_await std::move(putting);
}

void log_group_info_failure(const common::Uuid& conversation_id, std::uint64_t epoch, const Error& error) {
  std::cerr << "[devices] GroupInfo разговора " << conversation_id.to_string() << " (эпоха " << epoch
            << ") не загружен: " << common::escape_for_log(error.text()) << '\n';
}

asio::awaitable<void> publish_group_info(SessionPtr session, common::Uuid conversation_id, std::uint64_t epoch,
                                         Result<Bytes> exported) {
  if (!exported.has_value()) {
    log_group_info_failure(conversation_id, epoch, exported.error());
    co_return;
  }
  auto putting = put_group_info(session, conversation_id, epoch, std::move(*exported));
  Result<void> put = co_await std::move(putting);
  if (!put.has_value()) {
    log_group_info_failure(conversation_id, epoch, put.error());
    co_return;
  }
  Bytes value(8);
  put_be(value.data(), epoch, value.size());
  auto remembering = store::kv_put(*session->store, group_info_epoch_key(conversation_id), std::move(value));
  Result<void> remembered = co_await std::move(remembering);
  if (!remembered.has_value()) log_group_info_failure(conversation_id, epoch, remembered.error());
}

// This call's own commits in doubt, entered in the session's list so that a fetch that finds
// one stored leaves its Welcome to this call; taken out of that list when the call ends.
class AwaitedCommits {
 public:
  explicit AwaitedCommits(SessionPtr session) : session_(std::move(session)) {}
  AwaitedCommits(const AwaitedCommits&) = delete;
  AwaitedCommits& operator=(const AwaitedCommits&) = delete;
  ~AwaitedCommits() {
    for (const auto& [commit, outcome] : outcomes_) session_->awaited_commits.erase(commit);
  }

  void add(const CommitInDoubt& doubt) {
    session_->awaited_commits[doubt.commit] = false;
    outcomes_.emplace_back(doubt.commit, CommitOutcome{doubt.welcome, doubt.ratchet_tree});
  }
  // The outcome of the one a fetch found stored, if any.
  std::optional<CommitOutcome> take_stored() {
    for (auto& [commit, outcome] : outcomes_) {
      auto it = session_->awaited_commits.find(commit);
      if (it != session_->awaited_commits.end() && it->second) return std::move(outcome);
    }
    return std::nullopt;
  }

 private:
  SessionPtr session_;
  std::vector<std::pair<Bytes, CommitOutcome>> outcomes_;
};

// Fetches the conversation and stashes what it brought for the normal delivery.
AsyncResult<void> catch_up(SessionPtr session, common::Uuid conversation_id) {
  auto fetching = fetch_new_messages(session, conversation_id);
  CO_TRY(std::vector<FetchedMessage> fetched, co_await std::move(fetching));
  auto stashing = stash_messages(session, conversation_id, std::move(fetched));
  co_await std::move(stashing);
  co_return Result<void>{};
}

}  // namespace

AsyncResult<std::int64_t> post_commit_noting_failure(SessionPtr session, common::Uuid conversation_id, Bytes commit,
                                                     std::uint64_t commit_epoch, PostFailure failure) {
  auto posting = with_token_retry<std::int64_t>(
      session, CommitPostCall{session, conversation_id, std::move(commit), commit_epoch, std::move(failure)});
  co_return co_await std::move(posting);
}

AsyncResult<std::int64_t> post_commit(SessionPtr session, common::Uuid conversation_id, Bytes commit,
                                      std::uint64_t commit_epoch) {
  auto posting = post_commit_noting_failure(session, conversation_id, std::move(commit), commit_epoch,
                                            std::make_shared<std::optional<Error>>());
  co_return co_await std::move(posting);
}

std::string group_info_epoch_key(const common::Uuid& conversation_id) {
  return "group_info_epoch:" + conversation_id.to_string();
}

CommitStep add_members_step(std::vector<mls::KeyPackage> key_packages, std::vector<WelcomeRecipient> recipients,
                            std::optional<common::Uuid> server_id) {
  return [key_packages = std::move(key_packages), recipients = std::move(recipients), server_id](
             const mls::MlsContext& context, mls::GroupState& group) -> Result<CommitStepOutput> {
    auto added = TRY(mls::add_members_to_group(context, group, key_packages));
    std::vector<Bytes> keys;
    for (const mls::KeyPackage& kp : key_packages) keys.push_back(mls::key_package_signature_key(kp));
    return CommitStepOutput{std::move(added.commit), std::move(added.welcome), std::move(added.ratchet_tree),
                            recipients,          std::move(keys),           server_id};
  };
}

CommitStep remove_user_step(std::string username, std::string node_host, std::string missing_id) {
  return [username = std::move(username), node_host = std::move(node_host), missing_id = std::move(missing_id)](
             const mls::MlsContext& context, mls::GroupState& group) -> Result<CommitStepOutput> {
    const std::vector<std::uint32_t> leaves = mls::member_leaf_indices(group, username, node_host);
    if (leaves.empty()) {
      return fail(format_message(i18n::current_language(), missing_id, {{"username", username}}));
    }
    Bytes commit = TRY(mls::remove_members_from_group(context, group, leaves));
    return CommitStepOutput{std::move(commit), {}, {}, {}, {}, {}};
  };
}

asio::awaitable<void> upload_group_info(SessionPtr session, const mls::GroupState& group,
                                        common::Uuid conversation_id) {
  // Not a coroutine: the group is read here, before the caller's reference can go stale.
  const std::uint64_t epoch = group.epoch();
  Result<Bytes> exported = mls::export_group_info_with_tree(session->mls, group);
  return publish_group_info(std::move(session), conversation_id, epoch, std::move(exported));
}

AsyncResult<CommitOutcome> commit_with_retry(SessionPtr session, common::Uuid conversation_id, CommitStep step) {
  mls::MlsStorage& storage = session->mls.provider->storage;
  AwaitedCommits awaited(session);
  for (int attempt = 1;; ++attempt) {
    CO_TRY(mls::GroupState group, mls::load_group(*session->mls.provider, group_id_of(conversation_id)));
    const std::uint64_t epoch = group.epoch();
    mls::StorageSnapshot snapshot = mls::snapshot_storage(storage);

    Result<CommitStepOutput> made = step(session->mls, group);
    if (!made.has_value()) {
      mls::restore_storage(storage, std::move(snapshot));
      co_return std::unexpected(std::move(made).error());
    }

    // Kept before it leaves: the node may store it and the device stop before the answer.
    CommitInDoubt doubt{epoch,         made->commit,       entries_changed_since(snapshot, storage),
                        made->welcome, made->ratchet_tree, made->recipients,
                        made->signature_keys, made->server_id};
    auto loading = load_commits_in_doubt(session, conversation_id);
    std::vector<CommitInDoubt> earlier = co_await std::move(loading);
    std::vector<CommitInDoubt> with_this = earlier;
    with_this.push_back(doubt);
    auto keeping = store_commits_in_doubt(session, conversation_id, std::move(with_this));
    Result<void> kept = co_await std::move(keeping);
    if (!kept.has_value()) {
      mls::restore_storage(storage, std::move(snapshot));
      std::cerr << "[commit_with_retry] коммит эпохи " << epoch << " не отправлен: запись о нём не сохранена ("
                << common::escape_for_log(kept.error().text()) << ")\n";
      co_return std::unexpected(std::move(kept).error());
    }
    awaited.add(doubt);

    auto post_failure = std::make_shared<std::optional<Error>>();
    auto posting = post_commit_noting_failure(session, conversation_id, made->commit, epoch, post_failure);
    Result<std::int64_t> posted = co_await std::move(posting);
    if (posted.has_value()) {
      auto saving = save_group_with_commits_in_doubt(session, conversation_id, earlier);
      CO_TRYV(co_await std::move(saving));
      auto publishing = upload_group_info(session, group, conversation_id);
      co_await std::move(publishing);
      // Commits still in doubt were made in this epoch or before: the node can take none of them now.
      auto settling = settle_commits_in_doubt(session, conversation_id, std::move(earlier));
      co_await std::move(settling);
      co_return CommitOutcome{std::move(made->welcome), std::move(made->ratchet_tree)};
    }

    Error refused = std::move(posted).error();
    const wire::HttpError* answer = wire::as_http_error(post_failure->has_value() ? **post_failure : refused);
    const bool stale = wire::is_stale_epoch(refused);
    if (answer != nullptr && answer->status < 500 && !stale) {
      // The node refused the commit (a 4xx takes nothing): a merge kept now would leave this
      // device alone in an epoch that the others never reach.
      mls::restore_storage(storage, std::move(snapshot));
      auto saving = save_group_with_commits_in_doubt(session, conversation_id, std::move(earlier));
      CO_TRYV(co_await std::move(saving));
      co_return std::unexpected(std::move(refused));
    }

    // No answer, a server failure or a lost epoch: the node may hold this very commit (also
    // behind a stale refusal, when the HTTP client sent the post once more by itself after a
    // lost reply). Its record stays and the group is undone until a fetch shows which it is.
    mls::restore_storage(storage, std::move(snapshot));
    auto saving = mls::save_mls_storage(storage, session->store);
    CO_TRYV(co_await std::move(saving));
    if (stale && attempt >= kCommitAttempts) {
      // Left for the next fetch, which takes it should the epoch have gone to it after all.
      co_return std::unexpected(refused.context(std::string(tr("core-commit-with-retry-1"))));
    }
    if (!stale) {
      std::cerr << "[commit_with_retry] коммит эпохи " << epoch << " без ясного ответа (" << refused.text()
                << "): проверяем, что хранит узел\n";
    }
    auto catching_up = catch_up(session, conversation_id);
    Result<void> caught_up = co_await std::move(catching_up);
    if (!caught_up.has_value()) {
      if (stale) co_return std::unexpected(std::move(caught_up).error());
      std::cerr << "[commit_with_retry] разговор не получен (" << caught_up.error().text() << "): коммит эпохи "
                << epoch << " остаётся под вопросом\n";
      co_return std::unexpected(std::move(refused));
    }
    if (std::optional<CommitOutcome> outcome = awaited.take_stored()) co_return std::move(*outcome);
    if (attempt >= kCommitAttempts) co_return std::unexpected(std::move(refused));
  }
}

}  // namespace ravik::session
