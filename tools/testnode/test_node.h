#pragma once
// A small node of our own for integration tests and for trying the client by hand: accounts with
// password sign-in through an OPRF, devices with certificates, key packages, conversations,
// messages, welcomes, group info and WebSocket pushes, all in memory, on 127.0.0.1. It keeps
// and relays ciphertext only. Its JSON is written by hand, member by member, so that a name
// misspelt in the client cannot pass on both sides. Every method may be called from any thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "testnode/loopback_server.h"

namespace ravik::testnode {

struct TestNodeOptions {
  std::uint16_t port = 0;  // 0: a free port chosen by the system
  std::string server_name = "localhost";  // the node part of every user@node address
  // The node's OPRF key, a canonical non-zero ristretto255 scalar of 32 bytes; random when none.
  // Any other value makes the constructor throw std::invalid_argument.
  std::optional<Bytes> oprf_key;
  std::int64_t first_message_id = 1;  // ids then grow by one, across all conversations
  // How long a typing notice lists its sender as typing.
  std::chrono::milliseconds typing_window{std::chrono::seconds(8)};
  // The oldest client served ("1.4.0"): a request whose "x-ravik-version" is older, or that has
  // none, is answered with 426 and this version. None: every client is served.
  std::optional<std::string> min_client_version;
  std::string install_url;
};

// One message as the node keeps it.
struct StoredMessage {
  std::int64_t id = 0;
  std::string sender_user_id;
  Bytes ciphertext;
  bool push = true;  // false when the poster asked for no notification
  bool mention_everyone = false;
  std::optional<std::uint64_t> commit_epoch;
  std::string created_at;
  bool held_back = false;  // stored but left out of every listing (hold_commits)
};

// A conversation's GroupInfo as the node keeps it.
struct StoredGroupInfo {
  std::uint64_t epoch = 0;
  Bytes bytes;
};

// A test's hand on every HTTP request of the node (the WebSocket upgrade aside). `before` may
// answer in the node's place, and then nothing is served; `after` sees the node's answer once
// the node has acted on the request and may change it, or drop it (`Reply::drop`) as a link
// that fails after the node did its work. Both run on the server's thread, outside the node's
// lock, so they may call the node's methods.
struct RequestHook {
  std::function<std::optional<Reply>(const Request&)> before;
  std::function<void(const Request&, Reply&)> after;
};

class TestNode {
 public:
  explicit TestNode(TestNodeOptions options = {});
  ~TestNode();
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>": the node address a client is given.
  std::string address() const;
  // The address followed by "/v1".
  std::string api_base() const;
  const std::string& server_name() const;

  // ---- Switches for tests ----
  // Every token issued so far to this account is answered with 401 from now on.
  void expire_tokens(std::string_view username);
  // The next `n` requests that need a token are answered with 401, whatever the token.
  void refuse_next_tokens(std::size_t n = 1);
  // The next `n` requests (WebSocket upgrades included) are answered with `status`.
  void fail_next(std::size_t n, int status = 503);
  // The next `n` requests whose path starts with `prefix` ("/v1/users/") are answered with
  // `status`; other requests are served as usual.
  void fail_path(std::string prefix, std::size_t n, int status = 503);
  // The next `n` requests of this method to exactly this path ("/v1/conversations/{id}/welcome")
  // are answered with `status`; other requests are served as usual. Switches for several paths
  // may be set at once.
  void fail_request(std::string method, std::string path, std::size_t n, int status = 503);
  // The next `n` requests get no answer at all while the node runs, or until release_hangs.
  void hang_next(std::size_t n);
  // The next `n` requests whose path starts with `prefix` ("/v1/ws") get no answer, as with
  // hang_next; other requests are served as usual.
  void hang_path(std::string prefix, std::size_t n);
  // The requests held by hang_next get their (empty) answer now, and the connection closes.
  void release_hangs();
  // The next `n` requests are refused as from a client older than `min_version` (426 with the
  // version and the link to a newer client).
  void refuse_old_client_next(std::size_t n, std::string min_version, std::string install_url);
  // The next `n` requests are refused by a rate limit (429 "rate_limited" with `retry_after`).
  void rate_limit_next(std::size_t n, std::int64_t retry_after_secs);
  // The next `n` requests get a reply head whose body breaks off as the connection closes.
  void cut_next(std::size_t n);
  // Every reply from now on closes its connection, as behind a proxy that keeps none open.
  void close_after_replies(bool close);
  // Closes every open WebSocket connection.
  void drop_websockets();
  // Sends a ping on every open WebSocket connection.
  void ping_websockets();
  // The stored certificate of the device no longer verifies (one bit flipped); false when the
  // device is unknown.
  bool corrupt_device_cert(std::string_view device_id);
  // `username` blocks `blocked_username` (listed by GET /blocks); false when either is unknown.
  bool block(std::string_view username, std::string_view blocked_username);
  // The next `n` commits posted to the conversation are refused as made in an old epoch (409
  // "stale_epoch"), whatever their epoch; commits of an old epoch are refused anyway.
  void refuse_next_commits(std::string_view conversation_id, std::size_t n);
  // The next commit posted to the conversation is answered as usual but listed only once
  // `after_messages` (at least one) more messages have been posted, after them and under a new
  // id: members are served messages of its epoch before the commit that makes it.
  void reorder_next_commit(std::string_view conversation_id, std::size_t after_messages = 1);
  // The next message posted to the conversation is recorded as sent by `username`.
  void misattribute_next_message(std::string_view conversation_id, std::string_view username);
  // The next `n` commits that the node stores in the conversation are answered with `status`
  // all the same, as by a node that fails after its write.
  void store_then_fail_commits(std::string_view conversation_id, std::size_t n, int status = 503);
  // The next `n` commits that the node stores in the conversation get no answer: the connection
  // closes as soon as the commit is stored.
  void store_then_drop_commits(std::string_view conversation_id, std::size_t n);
  // As the two above, for the next `n` application messages (not commits) of the conversation.
  void store_then_fail_messages(std::string_view conversation_id, std::size_t n, int status = 503);
  void store_then_drop_messages(std::string_view conversation_id, std::size_t n);
  // The next `n` commits posted to the conversation get no answer while the node runs and are
  // stored late: when store_late_commits is called or, with `before_next_commit`, just before
  // the next commit post of that conversation is handled. A late commit whose epoch another one
  // took meanwhile is dropped, as the node refuses it then.
  void hang_commits(std::string_view conversation_id, std::size_t n, bool before_next_commit = false);
  // Stores the hung commits that wait for this call, in the order they came; how many were stored.
  std::size_t store_late_commits();
  // The next `n` commits that the node stores in the conversation are answered as usual but left
  // out of every listing until release_held_commits; the messages after them are served.
  void hold_commits(std::string_view conversation_id, std::size_t n);
  void release_held_commits(std::string_view conversation_id);
  // Replaces the request hook; an empty one removes it.
  void set_request_hook(RequestHook hook);
  // With `open`, GET /conversations/{id}/members answers accounts that are not members too, as a
  // node may that keeps member lists public.
  void open_member_lists(bool open);
  // How the next key changes (POST /identity/change_key) that the node takes are answered.
  enum class KeyChangeAnswer {
    kToken,         // 200 with the new token
    kEmpty,         // 200 with an empty object, as a node that gives no token
    kStoreThenDrop  // the connection closes once the change is made: the answer is lost
  };
  void answer_key_changes(KeyChangeAnswer answer);

  // ---- What the node holds ----
  std::optional<std::string> user_id_of(std::string_view username) const;
  std::size_t websocket_sessions() const;
  std::size_t websocket_sessions_of(std::string_view username) const;
  std::size_t key_packages_of(std::string_view device_id) const;
  std::vector<StoredMessage> messages_of(std::string_view conversation_id) const;
  std::optional<StoredGroupInfo> group_info_of(std::string_view conversation_id) const;
  // Member user names, the creator first.
  std::vector<std::string> members_of(std::string_view conversation_id) const;
  std::size_t pending_welcomes_of(std::string_view device_id) const;
  std::vector<Request> requests() const;

  struct State;
  // For the node's side files (servers, blobs, administration) and their test switches; lock
  // `State::mu` around every use.
  State& internal_state() const;

 private:
  std::shared_ptr<State> state_;
  LoopbackServer server_;
};

}  // namespace ravik::testnode
