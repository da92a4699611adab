#include "core/voice/mesh_room.h"

#include <gtest/gtest.h>

#include "core/net/websocket.h"
#include "core/session/groups.h"
#include "i18n/i18n.h"
#include "room_support.h"

namespace ravik::voice::testing {
namespace mesh_room_test {

using ravik::testing::run_async;
using Invite = crypto::CallSignal::Invite;
using Presence = crypto::CallSignal::Presence;

constexpr double kToneRms = 6000.0 / 1.41421356;

// The push connection of one pump, closed when the pump stops so that its reader ends.
struct NoticeLine {
  std::mutex mu;
  std::optional<net::WsStream> stream;  // guarded by mu
  bool stopped = false;                 // guarded by mu

  void stop() {
    std::optional<net::WsStream> closing;
    std::lock_guard lock(mu);
    stopped = true;
    closing.swap(stream);
  }
};

// What fetching does for a joined room in the client: on every notice the node pushes for the
// conversation (and once at the start), the call signals of the others, Invites and Answers only
// when addressed to this user, handed to the room in order.
struct SignalPump {
  std::shared_ptr<std::atomic<bool>> on = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<crypto::CallSignal>> seen = std::make_shared<std::vector<crypto::CallSignal>>();
  std::optional<Sender<bool>> nudge;   // true: something to fetch; false: stop
  std::optional<Receiver<bool>> done;  // closes when the pump has stopped
  std::shared_ptr<NoticeLine> notices = std::make_shared<NoticeLine>();

  // Whether a signal of kind S from `user` was handed to the room.
  template <class S>
  bool saw_from(const UserId& user) const {
    std::lock_guard lock(*mu);
    return std::any_of(seen->begin(), seen->end(), [&](const crypto::CallSignal& s) {
      const auto* signal = std::get_if<S>(&s.value);
      return signal != nullptr && signal->from == user;
    });
  }
  std::vector<std::string> invite_sdps() const {
    std::lock_guard lock(*mu);
    std::vector<std::string> out;
    for (const auto& s : *seen) {
      if (const auto* invite = std::get_if<crypto::CallSignal::Invite>(&s.value)) out.push_back(invite->sdp);
    }
    return out;
  }
};

// Nudges the pump for every notice of `conv` until the push connection ends (the pump stopped
// or the node went); one nudge once connected covers what was posted before.
asio::awaitable<void> read_notices(SessionPtr session, common::Uuid conv, std::shared_ptr<NoticeLine> line,
                                   Sender<bool> nudge) {
  std::string api_base = session->api.base;
  auto connect = [api_base](std::string token) { return net::connect_ws(api_base, std::move(token)); };
  auto connecting = session::with_token_retry<net::WsStream>(session, std::move(connect));
  auto connected = co_await std::move(connecting);
  EXPECT_TRUE(connected) << (connected ? "" : connected.error().chain_text());
  if (!connected) co_return;
  {
    std::lock_guard lock(line->mu);
    if (line->stopped) co_return;
    line->stream.emplace(std::move(*connected));
  }
  nudge.send(true);
  for (;;) {
    std::optional<AsyncResult<std::optional<net::WsMessage>>> reading;
    {
      std::lock_guard lock(line->mu);
      if (!line->stream) co_return;
      reading.emplace(line->stream->read());
    }
    auto message = co_await std::move(*reading);
    if (!message || !*message) co_return;
    if (auto id = net::read_ws_notice((*message)->payload); id && *id == conv) nudge.send(true);
  }
}

asio::awaitable<void> pump_signals(SessionPtr session, common::Uuid conv, RoomHandle room,
                                   std::shared_ptr<std::atomic<bool>> on, std::shared_ptr<std::mutex> mu,
                                   std::shared_ptr<std::vector<crypto::CallSignal>> seen, Receiver<bool> nudges,
                                   Sender<bool> done) {
  (void)done;
  while (on->load()) {
    auto fetching = session::testing::fetch_locked(session, conv);
    auto batch = co_await std::move(fetching);
    for (const auto& m : batch ? *batch : std::vector<session::FetchedMessage>{}) {
      if (m.sender_user_id == session->user_id) continue;
      auto signal = crypto::decode_call_signal(m.text);
      if (!signal) continue;
      const bool addressed = std::visit(
          [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, crypto::CallSignal::Invite> || std::is_same_v<S, crypto::CallSignal::Answer>) {
              return s.to == session->user_id;
            } else {
              return true;
            }
          },
          signal->value);
      if (!addressed) continue;
      {
        std::lock_guard lock(*mu);
        seen->push_back(*signal);
      }
      deliver_signal(room, *signal);
    }
    // Nudges that came meanwhile are covered by the fetch just made, unless one says stop.
    auto next = nudges.recv();
    auto nudged = co_await std::move(next);
    if (!nudged || !*nudged) break;
    while (auto more = nudges.try_recv()) {
      if (!*more) co_return;
    }
  }
}

// One account's room with its signals pumped in.
struct Member {
  SessionPtr session;
  JoinedRoomUnderTest room;
  SignalPump pump;
};

std::unique_ptr<Member> join_mesh(asio::any_io_executor ex, SessionPtr session, common::Uuid conv,
                                  std::function<void(RoomOptions&)> adjust = {}) {
  auto room = join_room_under_test(ex, session, conv, [adjust](RoomOptions& o) {
    o.mesh.peer.ice.public_resolver = "127.0.0.1";
    if (adjust) adjust(o);
  });
  auto member = std::make_unique<Member>(Member{session, std::move(room), SignalPump{}});
  auto [done_tx, done_rx] = make_channel<bool>();
  auto [nudge_tx, nudge_rx] = make_channel<bool>();
  member->pump.done.emplace(std::move(done_rx));
  member->pump.nudge.emplace(nudge_tx);
  asio::co_spawn(ex, read_notices(session, conv, member->pump.notices, std::move(nudge_tx)), asio::detached);
  asio::co_spawn(ex,
                 pump_signals(session, conv, member->room.handle, member->pump.on, member->pump.mu, member->pump.seen,
                              std::move(nudge_rx), std::move(done_tx)),
                 asio::detached);
  return member;
}

asio::awaitable<void> leave_and_stop(Member& m) {
  leave(m.room.handle);
  auto ending = report_where(*m.room.reports, is_ended, 30s);
  auto ended = co_await std::move(ending);
  EXPECT_TRUE(ended);
  if (ended) {
    EXPECT_EQ(std::get<room_report::Ended>(*ended).error, std::nullopt);
  }
  m.pump.on->store(false);
  m.pump.nudge->send(false);
  m.pump.notices->stop();
  auto stopping = m.pump.done->recv();
  (void)co_await std::move(stopping);
}

// A participants report in which every one of `others` is linked and, unless `level` is 0,
// heard at least at that level.
auto linked_to(std::vector<UserId> others, double level) {
  return [others = std::move(others), level](const RoomReport& r) {
    for (const auto& id : others) {
      auto e = entry_of(r, id);
      if (!e || !e->active || e->level < level) return false;
    }
    return true;
  };
}
std::string describe(const room_report::Participants& list) {
  std::string out;
  for (const auto& p : list.participants) {
    out += p.user_id.to_string().substr(0, 8) + (p.active ? " linked " : " unlinked ") +
           std::to_string(static_cast<int>(p.level)) + "; ";
  }
  return out;
}
auto hears_all(std::vector<UserId> others) { return linked_to(std::move(others), 0.8 * kToneRms); }

asio::awaitable<void> expect_hears(Member& m, std::vector<UserId> others) {
  auto hearing = report_where(*m.room.reports, hears_all(std::move(others)), 40s);
  EXPECT_TRUE(co_await std::move(hearing)) << m.session->username;
  const std::size_t mark = m.room.tap->count();
  EXPECT_TRUE(co_await tap_grows(*m.room.tap, mark, 25));
  const auto samples = m.room.tap->samples_from(mark + 5);
  EXPECT_NEAR(peak_frequency(samples, 200.0, 1000.0, 5.0), 440.0, 10.0) << m.session->username;
  EXPECT_GT(rms_of(samples), 0.3 * kToneRms) << m.session->username;
}

class MeshRoomTest : public ::testing::Test {
 protected:
  void SetUp() override { testnode::set_media_server(node_, false); }
  SessionPtr connect(const std::string& user) {
    SessionPtr s = session::testing::connect_account(exec_.blocking(), node_, dir_.path(), user);
    session::testing::must(session::upload_key_packages(s));
    return s;
  }
  // A group conversation of the accounts, its calls end-to-end encrypted.
  common::Uuid group_of(const std::vector<SessionPtr>& members) {
    std::vector<std::string> others;
    for (std::size_t i = 1; i < members.size(); ++i) others.push_back(members[i]->username);
    const common::Uuid conv = session::testing::must(session::start_group_conversation(members[0], others, true));
    for (std::size_t i = 1; i < members.size(); ++i) session::testing::must(session::accept_pending_welcomes(members[i]));
    return conv;
  }

  ScopedEnv tone_{"RAVIK_VOICE_TEST_TONE", "1"};
  Executor exec_{4, 2};
  testnode::TestNode node_;
  ravik::testing::TempDir dir_;
};

// Every link a room registered, in order.
struct LinkLog {
  std::mutex mu;
  std::vector<MeshLink> links;  // guarded by mu

  std::size_t count() {
    std::lock_guard lock(mu);
    return links.size();
  }
  // Every link so far falls silent, as a network that stopped carrying it.
  void break_all() {
    std::lock_guard lock(mu);
    for (const auto& link : links) link->peer->drop_outgoing(true);
  }
};

// Short limits: a silent link is given up after a second, and invited again soon after.
std::function<void(RoomOptions&)> breakable(std::shared_ptr<LinkLog> log) {
  return [log](RoomOptions& o) {
    o.mesh.peer.inactivity_limit = 1s;
    o.mesh.reinvite_first = 300ms;
    o.mesh.reinvite_limit = 2s;
    o.mesh.link_added = [log](const UserId&, const MeshLink& link) {
      std::lock_guard lock(log->mu);
      log->links.push_back(link);
    };
  };
}

std::size_t invites_from(const SignalPump& pump, const UserId& user) {
  std::lock_guard lock(*pump.mu);
  return static_cast<std::size_t>(std::count_if(pump.seen->begin(), pump.seen->end(), [&](const crypto::CallSignal& s) {
    const auto* invite = std::get_if<Invite>(&s.value);
    return invite != nullptr && invite->from == user;
  }));
}

TEST_F(MeshRoomTest, ABrokenLinkIsOpenedAgainByTheInviterWhileBothStay) {
  SessionPtr alice = connect("alice");
  SessionPtr bob = connect("bob");
  const common::Uuid conv = group_of({alice, bob});
  auto body = [](SessionPtr alice, SessionPtr bob, common::Uuid conv) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a_links = std::make_shared<LinkLog>();
    auto b_links = std::make_shared<LinkLog>();
    auto a = join_mesh(ex, alice, conv, breakable(a_links));
    auto b = join_mesh(ex, bob, conv, breakable(b_links));
    auto a_hears = expect_hears(*a, {bob->user_id});
    co_await std::move(a_hears);
    auto b_hears = expect_hears(*b, {alice->user_id});
    co_await std::move(b_hears);

    // The smaller id stands in crossing invitations, so it is the one that invites again.
    const bool alice_invites = alice->user_id.bytes < bob->user_id.bytes;
    Member& inviter = alice_invites ? *a : *b;
    Member& invited = alice_invites ? *b : *a;
    const std::size_t invites_before = invites_from(invited.pump, inviter.session->user_id);
    const std::size_t back_invites_before = invites_from(inviter.pump, invited.session->user_id);
    const std::size_t links_before = a_links->count() + b_links->count();
    a_links->break_all();
    b_links->break_all();
    const auto broken_at = std::chrono::steady_clock::now();
    auto unlinked = report_where(*a->room.reports, [&](const RoomReport& r) {
      auto e = entry_of(r, bob->user_id);
      return e && !e->active;
    });
    EXPECT_TRUE(co_await std::move(unlinked));

    // Back within the silence limit, the first wait and a set-up, both still in the room.
    auto back = expect_hears(*a, {bob->user_id});
    co_await std::move(back);
    auto back_b = expect_hears(*b, {alice->user_id});
    co_await std::move(back_b);
    EXPECT_LT(std::chrono::steady_clock::now() - broken_at, 15s);
    EXPECT_GT(a_links->count() + b_links->count(), links_before);
    EXPECT_GT(invites_from(invited.pump, inviter.session->user_id), invites_before);
    // The other side waited for the invitation.
    EXPECT_EQ(invites_from(inviter.pump, invited.session->user_id), back_invites_before);

    auto a_leaving = leave_and_stop(*a);
    co_await std::move(a_leaving);
    auto b_leaving = leave_and_stop(*b);
    co_await std::move(b_leaving);
  };
  run_async(body(alice, bob, conv), 120s);
}

TEST(MeshReinvites, OnlyTheSmallerIdInvitesAgainAfterWaitsThatDoubleUpToTheLimit) {
  MeshCallSession mesh;
  mesh.own_id = UserId{};
  mesh.own_id.bytes.fill(0x01);
  mesh.options.reinvite_first = 1s;
  mesh.options.reinvite_limit = 5s;
  UserId larger;
  larger.bytes.fill(0x02);
  UserId smaller;
  smaller.bytes.fill(0x00);
  const SteadyTime t0 = std::chrono::steady_clock::now();
  UserMap<SteadyTime> presence;
  seen_within_20s(presence, larger, t0);
  seen_within_20s(presence, smaller, t0);
  UserMap<Reinvite> plans;

  // Seconds after t0 at which the larger id is invited again: 1, then waits of 2, 4 and 5.
  std::vector<int> invited_at;
  for (int s = 0; s <= 18; ++s) {
    const SteadyTime now = t0 + std::chrono::seconds(s);
    seen_within_20s(presence, larger, now);
    seen_within_20s(presence, smaller, now);
    for (const auto& peer : due_reinvites(mesh, presence, plans, now)) {
      EXPECT_EQ(peer, larger) << s;
      invited_at.push_back(s);
    }
  }
  EXPECT_EQ(invited_at, (std::vector<int>{1, 3, 7, 12, 17}));
  EXPECT_FALSE(plans.contains(smaller));

  // A peer that left the room loses its plan and is not invited.
  UserMap<SteadyTime> empty;
  EXPECT_TRUE(due_reinvites(mesh, empty, plans, t0 + 60s).empty());
  EXPECT_TRUE(plans.empty());
}

TEST_F(MeshRoomTest, TwoParticipantsEndWithOneLinkAndHearEachOtherWithoutVideo) {
  SessionPtr alice = connect("alice");
  SessionPtr bob = connect("bob");
  const common::Uuid conv = group_of({alice, bob});
  auto body = [](SessionPtr alice, SessionPtr bob, common::Uuid conv) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = join_mesh(ex, alice, conv);
    auto b = join_mesh(ex, bob, conv);
    auto a_joined = report_where(*a->room.reports, is_joined);
    EXPECT_TRUE(co_await std::move(a_joined));
    auto b_joined = report_where(*b->room.reports, is_joined);
    EXPECT_TRUE(co_await std::move(b_joined));
    EXPECT_EQ(media_encryption(a->room.handle), std::optional<bool>(true));

    auto a_hears = expect_hears(*a, {bob->user_id});
    co_await std::move(a_hears);
    auto b_hears = expect_hears(*b, {alice->user_id});
    co_await std::move(b_hears);
    // Only the two of them are listed, and no offer of either carried video.
    auto only_bob = report_where(*a->room.reports, [](const RoomReport& r) {
      const auto* list = std::get_if<room_report::Participants>(&r);
      return list != nullptr;
    });
    auto listed = co_await std::move(only_bob);
    EXPECT_TRUE(listed && std::get<room_report::Participants>(*listed).participants.size() == 1);
    for (const auto* m : {a.get(), b.get()}) {
      for (const auto& sdp : m->pump.invite_sdps()) {
        EXPECT_NE(sdp.find("m=audio"), std::string::npos);
        EXPECT_EQ(sdp.find("m=video"), std::string::npos);
      }
    }

    auto a_leaving = leave_and_stop(*a);
    co_await std::move(a_leaving);
    auto b_leaving = leave_and_stop(*b);
    co_await std::move(b_leaving);
  };
  run_async(body(alice, bob, conv), 120s);
}

// Three in one room hear both others; the signals on the node are ciphertext like any
// message. When one leaves, the other two drop that participant and go on.
TEST_F(MeshRoomTest, ThreeParticipantsHearBothOthersAndOneLeavingIsDropped) {
  SessionPtr alice = connect("alice");
  SessionPtr bob = connect("bob");
  SessionPtr carol = connect("carol");
  const common::Uuid conv = group_of({alice, bob, carol});
  auto body = [](SessionPtr alice, SessionPtr bob, SessionPtr carol, common::Uuid conv) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = join_mesh(ex, alice, conv);
    auto b = join_mesh(ex, bob, conv);
    auto c = join_mesh(ex, carol, conv);
    auto a_hears = expect_hears(*a, {bob->user_id, carol->user_id});
    co_await std::move(a_hears);
    auto b_hears = expect_hears(*b, {alice->user_id, carol->user_id});
    co_await std::move(b_hears);
    auto c_hears = expect_hears(*c, {alice->user_id, bob->user_id});
    co_await std::move(c_hears);

    auto c_leaving = leave_and_stop(*c);
    co_await std::move(c_leaving);
    for (auto* m : {a.get(), b.get()}) {
      auto dropped = report_where(*m->room.reports, [&](const RoomReport& r) {
        return std::holds_alternative<room_report::Participants>(r) && !entry_of(r, carol->user_id);
      });
      EXPECT_TRUE(co_await std::move(dropped)) << m->session->username;
    }
    auto a_still = expect_hears(*a, {bob->user_id});
    co_await std::move(a_still);
    auto b_still = expect_hears(*b, {alice->user_id});
    co_await std::move(b_still);

    auto a_leaving = leave_and_stop(*a);
    co_await std::move(a_leaving);
    auto b_leaving = leave_and_stop(*b);
    co_await std::move(b_leaving);
  };
  run_async(body(alice, bob, carol, conv), 180s);

  // Every signal went out as an ordinary message of the conversation: ciphertext, not shown.
  const auto stored = node_.messages_of(conv.to_string());
  EXPECT_GT(stored.size(), 6u);
  for (const auto& m : stored) {
    const std::string bytes(m.ciphertext.begin(), m.ciphertext.end());
    EXPECT_EQ(bytes.find("ravik.call"), std::string::npos);
    EXPECT_EQ(bytes.find("m=audio"), std::string::npos);
  }
  const auto hidden = std::count_if(stored.begin(), stored.end(), [](const auto& m) { return !m.push; });
  EXPECT_EQ(static_cast<std::size_t>(hidden), stored.size());
}

// Four in the mesh, each linked to the three others; a fifth who joins is refused on both
// sides by the capacity rule, and the four go on hearing each other.
TEST_F(MeshRoomTest, AFifthParticipantIsRefusedByTheCapacityOfTheMesh) {
  i18n::set_language("en");
  std::vector<SessionPtr> people;
  for (const char* name : {"alice", "bob", "carol", "dave", "erin"}) people.push_back(connect(name));
  const common::Uuid conv = group_of(people);
  // Five rooms of sixteen audio streams: their tasks spread over the pool's workers.
  auto body = [](std::vector<SessionPtr> people, common::Uuid conv,
                 asio::any_io_executor ex) -> asio::awaitable<void> {
    std::vector<std::unique_ptr<Member>> four;
    for (std::size_t i = 0; i < 4; ++i) four.push_back(join_mesh(ex, people[i], conv));
    for (std::size_t i = 0; i < 4; ++i) {
      std::vector<UserId> others;
      for (std::size_t j = 0; j < 4; ++j) {
        if (j != i) others.push_back(people[j]->user_id);
      }
      std::string last;
      // Linked is what counts here; the three-participant test shows what is heard on links.
      auto all_heard = linked_to(others, 0.0);
      auto hearing = report_where(
          *four[i]->room.reports,
          [&](const RoomReport& r) {
            if (const auto* list = std::get_if<room_report::Participants>(&r)) last = describe(*list);
            return all_heard(r);
          },
          60s);
      EXPECT_TRUE(co_await std::move(hearing)) << people[i]->username << " last heard: " << last;
    }

    const UserId erin = people[4]->user_id;
    ::testing::internal::CaptureStderr();
    auto fifth = join_mesh(ex, people[4], conv);
    // Erin invites three of the four before her own count refuses the last one.
    const auto until = std::chrono::steady_clock::now() + 60s;
    auto count = [&](auto seen) { return std::count_if(four.begin(), four.end(), seen); };
    auto announced = [&] { return count([&](const auto& m) { return m->pump.template saw_from<Presence>(erin); }); };
    auto invited = [&] { return count([&](const auto& m) { return m->pump.template saw_from<Invite>(erin); }); };
    while ((announced() < 4 || invited() < 3) && std::chrono::steady_clock::now() < until) co_await sleep_for(50ms);
    EXPECT_EQ(announced(), 4);
    EXPECT_EQ(invited(), 3);
    // Each of the four lists her, unlinked, beside its three working links. Two lists pass
    // first, so that her signals, handed over before them, have been dealt with.
    for (std::size_t i = 0; i < 4; ++i) {
      std::vector<UserId> others;
      for (std::size_t j = 0; j < 4; ++j) {
        if (j != i) others.push_back(people[j]->user_id);
      }
      for (int k = 0; k < 2; ++k) {
        auto listed = report_where(*four[i]->room.reports, [](const RoomReport& r) {
          return std::holds_alternative<room_report::Participants>(r);
        });
        EXPECT_TRUE(co_await std::move(listed));
      }
      auto three_up = linked_to(others, 0.0);
      auto kept_out = report_where(
          *four[i]->room.reports,
          [&](const RoomReport& r) {
            auto e = entry_of(r, erin);
            return e && !e->active && three_up(r);
          },
          40s);
      EXPECT_TRUE(co_await std::move(kept_out)) << people[i]->username;
    }
    auto erin_listed = report_where(*fifth->room.reports, [](const RoomReport& r) {
      const auto* list = std::get_if<room_report::Participants>(&r);
      return list != nullptr && list->participants.size() == 4;
    });
    auto alone = co_await std::move(erin_listed);
    EXPECT_TRUE(alone);
    if (alone) {
      for (const auto& p : std::get<room_report::Participants>(*alone).participants) {
        EXPECT_FALSE(p.active) << "no link of Erin's is up";
      }
    }
    auto fifth_leaving = leave_and_stop(*fifth);
    co_await std::move(fifth_leaving);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    const std::string refusal = "a group call can't exceed 4 participants (links now: 3)";
    EXPECT_NE(lines.find("[room] не смог пригласить " + erin.to_string() + ": " + refusal), std::string::npos);
    EXPECT_NE(lines.find("[room] не смог ответить " + erin.to_string() + ": " + refusal), std::string::npos);
    const bool erin_refused_one = std::any_of(people.begin(), people.begin() + 4, [&](const SessionPtr& p) {
      return lines.find("[room] не смог пригласить " + p->user_id.to_string() + ": " + refusal) != std::string::npos;
    });
    EXPECT_TRUE(erin_refused_one) << "her own fourth invitation";

    for (std::size_t i = 0; i < 4; ++i) {
      std::vector<UserId> others;
      for (std::size_t j = 0; j < 4; ++j) {
        if (j != i) others.push_back(people[j]->user_id);
      }
      auto going_on = report_where(*four[i]->room.reports, linked_to(others, 0.0), 40s);
      EXPECT_TRUE(co_await std::move(going_on)) << people[i]->username;
    }
    for (auto& m : four) {
      auto leaving = leave_and_stop(*m);
      co_await std::move(leaving);
    }
  };
  run_async(body(people, conv, exec_.workers()), 240s);
  i18n::set_language("ru");
}

TEST_F(MeshRoomTest, AMicrophoneThatCannotOpenEndsTheRoomBeforeAnySignal) {
  i18n::set_language("en");
  SessionPtr alice = connect("alice");
  SessionPtr bob = connect("bob");
  const common::Uuid conv = group_of({alice, bob});
  const std::size_t before = node_.messages_of(conv.to_string()).size();
  auto body = [](SessionPtr alice, common::Uuid conv) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto a = join_room_under_test(ex, alice, conv, [](RoomOptions& o) {
      o.mesh.peer.ice.public_resolver = "127.0.0.1";
      o.devices.capture = []() -> Result<AudioCapture> { return fail("no microphone in this test"); };
    });
    auto first = a.reports->recv();
    auto report = co_await with_timeout(std::move(first), 20s);
    EXPECT_TRUE(report && *report && is_ended(**report));
    if (report && *report && is_ended(**report)) {
      EXPECT_EQ(std::get<room_report::Ended>(**report).error,
                std::optional<std::string>("could not join the room: no microphone in this test"));
    }
    EXPECT_EQ(media_encryption(a.handle), std::optional<bool>(true)) << "the mode was known before the media failed";
  };
  run_async(body(alice, conv), 60s);
  EXPECT_EQ(node_.messages_of(conv.to_string()).size(), before) << "neither Presence nor Leave";
  i18n::set_language("ru");
}

}  // namespace mesh_room_test
}  // namespace ravik::voice::testing
