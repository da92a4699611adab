// Sending, receiving and adding one member in groups of 2, 100 and 500 members through the
// sessions as the program runs them: real profiles (SQLite files in a temporary folder) and the
// test node on 127.0.0.1 in this process. Each size is printed as a ratio to the same operation
// in the group of 2, timed in the same run. Then the message latency, a send and the peer's fetch
// of it one after the other (so the sender's write after the post's answer, which in the program
// runs beside the peer's fetch, is counted too), against the node's floor: a POST of the same
// kind of bytes and the GET that brings them back, timed alternately in the same run. The group's other members are key packages of no
// account: they are in the tree as a real member would be, but nothing is sent to them.
// Run pinned: `taskset -c N group_session_bench [repetitions]`; `group_session_bench --one-by-one
// 499` instead adds 499 accounts one by one to a group of two.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "bench_accounts.h"
#include "bench_ratio.h"
#include "core/net/endpoints_devices.h"
#include "core/net/endpoints_members.h"
#include "core/net/endpoints_messages.h"
#include "core/session/groups.h"
#include "core/session/member_changes.h"
#include "core/session/session.h"
#include "crypto/key_packages.h"
#include "crypto/mls_groups.h"
#include "testnode/test_node.h"

namespace {

using namespace ravik;
namespace fs = std::filesystem;
using session::SessionPtr;

using bench::run;

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Key packages of members that have no account, for the rest of the group.
std::vector<mls::KeyPackage> extra_members(std::size_t count) {
  std::vector<mls::KeyPackage> out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto pair = crypto::ed25519::generate();
    mls::LeafOptions leaf;
    leaf.credential.credential_type = mls::credential_type::kBasic;
    leaf.credential.identity = to_bytes("member" + std::to_string(i) + "@bench.invalid");
    leaf.lifetime = mls::leaf_lifetime_from_now();
    out.push_back(must(mls::make_key_package(leaf, pair.seed), "key package").key_package);
  }
  return out;
}

// alice's group of `members`: bob, who joins from the Welcome, and members of no account.
AsyncResult<void> make_group(SessionPtr alice, SessionPtr bob, common::Uuid conversation, std::size_t members) {
  {
    auto guard = co_await bob->mls_lock.lock();
    auto uploading = session::upload_key_packages(bob);
    CO_TRYV(co_await std::move(uploading));
  }
  {
    auto guard = co_await alice->mls_lock.lock();
    auto claiming = net::api_post_key_packages_claim_all(alice->api, alice->token, "bob");
    CO_TRY(std::vector<wire::ClaimedKeyPackage> claimed, co_await std::move(claiming));
    if (claimed.size() != 1) co_return fail("bob has no key package");
    CO_TRY(mls::KeyPackage bobs, mls::decode_key_package(alice->mls, claimed[0].key_package));
    std::vector<mls::KeyPackage> packages{std::move(bobs)};
    for (auto& kp : extra_members(members - 2)) packages.push_back(std::move(kp));
    CO_TRY(mls::CreatedGroup created,
           mls::create_group_with_members(alice->mls, session::group_id_of(conversation), packages));
    auto saving = mls::save_mls_storage(alice->mls.provider->storage, alice->store);
    CO_TRYV(co_await std::move(saving));
    auto registering = net::api_post_conversations(alice->api, alice->token, conversation, {"bob"}, false);
    CO_TRYV(co_await std::move(registering));
    net::WelcomeDelivery delivery{"bob", bob->device_id, created.welcome, created.ratchet_tree};
    auto posting = net::api_post_conversation_welcome(alice->api, alice->token, conversation, delivery);
    CO_TRYV(co_await std::move(posting));
    auto row = store::upsert_conversation(*alice->store, conversation.to_string(), "bob");
    CO_TRYV(co_await std::move(row));
  }
  auto guard = co_await bob->mls_lock.lock();
  auto pending = net::api_get_conversations_pending_welcomes(bob->api, bob->token, bob->device_id);
  CO_TRY(std::vector<wire::PendingWelcome> welcomes, co_await std::move(pending));
  if (welcomes.size() != 1) co_return fail("no Welcome waits");
  CO_TRY(mls::Welcome welcome, mls::decode_welcome(welcomes[0].welcome));
  CO_TRY(mls::GroupState joined, mls::join_group_from_welcome(bob->mls, welcome, welcomes[0].ratchet_tree));
  (void)joined;
  auto saving = mls::save_mls_storage(bob->mls.provider->storage, bob->store);
  CO_TRYV(co_await std::move(saving));
  auto acking = net::api_post_conversations_pending_welcome_ack(bob->api, bob->token, welcomes[0].id);
  CO_TRYV(co_await std::move(acking));
  auto row = store::upsert_conversation(*bob->store, conversation.to_string(), "alice");
  co_return co_await std::move(row);
}

AsyncResult<std::vector<session::FetchedMessage>> fetch_locked(SessionPtr s, common::Uuid conversation) {
  auto guard = co_await s->mls_lock.lock();
  auto fetching = session::fetch_new_messages(s, conversation);
  co_return co_await std::move(fetching);
}

AsyncResult<std::size_t> node_round(SessionPtr alice, SessionPtr bob, common::Uuid conversation, Bytes body,
                                    std::int64_t since) {
  auto posting = net::post_application_message(alice->api, alice->token, "x", conversation, std::move(body));
  CO_TRYV(co_await std::move(posting));
  auto getting = net::api_get_conversation_messages(bob->api, bob->token, conversation, since);
  CO_TRY(std::vector<wire::NodeMessage> got, co_await std::move(getting));
  co_return got.size();
}

// `count` accounts with one key package each, to be added; their sessions end at once.
std::vector<std::string> sign_up_joiners(Executor& exec, const std::string& address, int count, const fs::path& dir) {
  std::vector<std::string> users;
  for (int i = 0; i < count; ++i) {
    const std::string user = "joiner" + std::to_string(i);
    SessionPtr s = must(run(bench::sign_up(exec.blocking(), address, user, dir / user)), "joiner");
    must(run(session::upload_key_packages(s)), "joiner's key package");
    s->end();
    users.push_back(user);
  }
  return users;
}

// A node of its own with alice's group of `members` (bob in it) and `joiners` accounts to add.
struct Stage {
  Stage(std::size_t members, int joiner_count, const fs::path& dir)
      : alice(must(run(bench::sign_up(exec.blocking(), node.address(), "alice", dir / "alice")), "alice")),
        bob(must(run(bench::sign_up(exec.blocking(), node.address(), "bob", dir / "bob")), "bob")),
        joiners(sign_up_joiners(exec, node.address(), joiner_count, dir)),
        conversation(crypto::random_uuid_v4()) {
    must(run(make_group(alice, bob, conversation, members)), "group");
  }

  Executor exec{2, 2};
  testnode::TestNode node;
  SessionPtr alice;
  SessionPtr bob;
  std::vector<std::string> joiners;
  common::Uuid conversation;
};

struct Times {
  std::vector<double> send, receive, add, latency, floor;
};

// One group of `members` on a node of its own: `reps` sends, receives and adds (each add takes a
// new account with one key package), and `reps` latency rounds against the node's floor.
Times time_group(std::size_t members, int reps, const fs::path& dir) {
  Stage stage(members, reps, dir);
  testnode::TestNode& node = stage.node;
  SessionPtr alice = stage.alice;
  SessionPtr bob = stage.bob;
  const std::vector<std::string>& joiners = stage.joiners;
  const common::Uuid conversation = stage.conversation;

  Times t;
  for (int i = 0; i < reps; ++i) {
    t.send.push_back(bench::seconds_of([&] { must(run(session::send_message(alice, conversation, "hello")), "send"); }));
    t.receive.push_back(bench::seconds_of([&] {
      if (must(run(fetch_locked(bob, conversation)), "receive").size() != 1) std::exit(1);
    }));
  }
  // The floor's messages go to a conversation of their own, which no group reads.
  const common::Uuid bare = crypto::random_uuid_v4();
  must(run(net::api_post_conversations(alice->api, alice->token, bare, {"bob"}, false)), "bare conversation");
  std::int64_t since = 0;
  for (int i = 0; i < reps; ++i) {
    t.latency.push_back(bench::seconds_of([&] {
      must(run(session::send_message(alice, conversation, "latency")), "send");
      if (must(run(fetch_locked(bob, conversation)), "receive").size() != 1) std::exit(1);
    }));
    const Bytes body = node.messages_of(conversation.to_string()).back().ciphertext;
    t.floor.push_back(bench::seconds_of([&] { must(run(node_round(alice, bob, bare, body, since)), "floor"); }));
    since = node.messages_of(bare.to_string()).back().id;
  }
  for (const std::string& user : joiners) {
    t.add.push_back(bench::seconds_of([&] { must(run(session::add_member(alice, user, conversation)), "add"); }));
  }
  alice->end();
  bob->end();
  return t;
}

// A group of alice and bob that grows by `count` accounts, one add each, as a moderator adds
// them one by one: the time of all the adds, and of the first and the last.
void one_by_one(int count, const fs::path& dir) {
  Stage stage(2, count, dir);
  SessionPtr alice = stage.alice;
  SessionPtr bob = stage.bob;
  const std::vector<std::string>& users = stage.joiners;
  const common::Uuid conversation = stage.conversation;
  std::vector<double> each;
  for (const std::string& user : users) {
    each.push_back(bench::seconds_of([&] { must(run(session::add_member(alice, user, conversation)), "add"); }));
  }
  double total = 0;
  for (double t : each) total += t;
  std::printf("%d adds one by one to a group of 2: %.2f s; first %.2f ms, last %.2f ms; goal <= 5 s for 499\n", count,
              total, each.front() * 1e3, each.back() * 1e3);
  alice->end();
  bob->end();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--one-by-one") {
    const fs::path dir = fs::temp_directory_path() / ("ravik-group-adds-bench-" + std::to_string(getpid()));
    one_by_one(std::atoi(argv[2]), dir);
    fs::remove_all(dir);
    return 0;
  }
  const int reps = argc > 1 ? std::atoi(argv[1]) : 9;
  const fs::path dir = fs::temp_directory_path() / ("ravik-group-session-bench-" + std::to_string(getpid()));
  std::map<std::size_t, Times> by_size;
  for (std::size_t members : {2u, 100u, 500u}) {
    by_size[members] = time_group(members, reps, dir / std::to_string(members));
    std::printf("group of %zu members ready\n", members);
  }
  fs::remove_all(dir);
  const Times& two = by_size[2];
  for (std::size_t members : {100u, 500u}) {
    const Times& t = by_size[members];
    const std::string at = " at " + std::to_string(members) + " members / at 2";
    bench::print_ratio("send" + at, t.send, two.send, "<= 2 at 500");
    bench::print_ratio("receive" + at, t.receive, two.receive, "<= 2 at 500");
    bench::print_ratio("add" + at, t.add, two.add, "add <= 3 ms at 500");
  }
  for (std::size_t members : {2u, 500u}) {
    const Times& t = by_size[members];
    bench::print_ratio("latency, send then the peer's fetch, at " + std::to_string(members) + " members / node floor",
                       t.latency, t.floor, "<= 4", "ms", 1e3, "send+fetch", "POST+GET");
  }
  return 0;
}
