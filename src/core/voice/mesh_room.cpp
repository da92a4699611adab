/*
 * Runs one member's side of a mesh room as a single coroutine: it sets up session and media,
 * announces itself, invites the participants it was given, then handles one event per pass until
 * it leaves. An event is a control message, a due Presence, or a due tick that follows the media
 * key, reports the participant list and repeats invitations. Presence times, the key epoch and the
 * reinvite plans are locals of run_mesh_room and need no lock, while the link table is shared and
 * read under its mutex. Leaving stops the media, says goodbye, then closes the links.
 */
#include "core/voice/mesh_room.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <random>
#include <utility>

#include "core/net/endpoints_node_info.h"
#include "core/session/media_key.h"
#include "core/voice/mesh_call.h"
#include "i18n/i18n.h"

namespace ravik::voice {

namespace {

using namespace asio::experimental::awaitable_operators;
using MeshClock = std::chrono::steady_clock;

// The format must hold exactly two %s, the peer first and the error second; it is passed on as a
// variable.
void mesh_room_line(const char* format, const UserId& peer, const Error& error) {
  std::fprintf(stderr, format, peer.to_string().c_str(), error.chain_text().c_str());
}

// Ticks missed while the loop was busy come once, at once.
SteadyTime mesh_next_due(SteadyTime due, Duration period, SteadyTime now) {
  // With a due time of 1000 ms and a period of 100, a call at 1030 gives 1100; a call at 1350
  // gives 1350, not 1100, 1200 and 1300 in turn.
  due += period;
  return due < now ? now : due;
}

struct MeshSetUp {
  MeshSessionPtr mesh;
  RunningMedia media;
};

// Steps that end the room with "core-spawn-room-2" when one fails.
AsyncResult<MeshSetUp> set_up_mesh(asio::any_io_executor ex, MeshRoomTask& task) {
  auto session = task.session;
  auto fetching_turn = session::with_token_retry<std::optional<wire::TurnConfig>>(
      session, [session](std::string token) { return net::api_get_voice_turn_config(session->api, std::move(token)); });
  CO_TRY(auto turn, co_await std::move(fetching_turn));
  auto deriving = session::voice_media_key(session, task.room_id);
  CO_TRY(auto key, co_await std::move(deriving));
  std::optional<MeshMediaKey> media_key;
  // No key is not a failure: the session is then made without one and the encryption flag below
  // becomes 2.
  if (key) media_key = MeshMediaKey{key->epoch, key->key};
  const bool encrypted = media_key.has_value();
  auto mesh = new_mesh_session(ex, crypto::call_uuid(task.room_id.bytes), task.room_id, session->user_id,
                               std::move(turn), std::move(media_key), session, task.options.mesh);
  task.media_encrypted->store(encrypted ? 1 : 2);
  // A mesh room neither sends nor shows video: the camera and screen stay unattached.
  mesh->muted = task.muted;
  mesh->deafened = task.deafened;
  mesh->gains = task.gains;
  // The room's flags and gains must be in place before the media starts, so that its tasks do not
  // work with the session's own default ones.
  CO_TRY(auto media, start_mesh_media(*mesh, task.options.devices));
  co_return MeshSetUp{std::move(mesh), std::move(media)};
}

// Both sides compare the same bytes, so they agree on which id is smaller without exchanging
// anything.
bool mesh_less(const UserId& a, const UserId& b) { return a.bytes < b.bytes; }

asio::awaitable<void> answer_peer(MeshSessionPtr mesh, const crypto::CallSignal::Invite& invite, bool replacing) {
  // Fetched before answering, because the new link is registered under the same peer and the old
  // one could then no longer be looked up.
  MeshLink previous = replacing ? link_of(*mesh, invite.from) : nullptr;
  auto answering = answer_invite(mesh, invite.from, invite.sdp);
  auto answer = co_await std::move(answering);
  if (!answer) {
    mesh_room_line("[room] не смог ответить %s: %s\n", invite.from, answer.error());
    co_return;
  }
  // Reached only with an answer in hand, so a failed offer does not close the old link here.
  if (previous) {
    auto closing = rtc::close_peer(previous->peer);
    (void)co_await std::move(closing);
  }
  crypto::CallSignal reply{crypto::CallSignal::Answer{mesh->call_id, mesh->own_id, invite.from, std::move(*answer)}};
  auto sending = send_call_signal(std::move(reply), mesh->signaling, mesh->room_id);
  co_await std::move(sending);
}

asio::awaitable<void> apply_answer(MeshSessionPtr mesh, const crypto::CallSignal::Answer& answer) {
  MeshLink link = link_of(*mesh, answer.from);
  // An Answer can arrive after its link was removed, for instance when the connect limit passed;
  // there is then nothing to apply it to.
  if (!link) co_return;
  auto description = rtc::signal_description(answer.sdp, rtc::SdpType::kAnswer);
  if (!description) {
    mesh_room_line("[room] не принял ответ %s: %s\n", answer.from, description.error());
    co_return;
  }
  auto applying = link->peer->set_remote_description(std::move(*description));
  auto applied = co_await std::move(applying);
  if (!applied) mesh_room_line("[room] не принял ответ %s: %s\n", answer.from, applied.error());
}

asio::awaitable<void> drop_peer(MeshSessionPtr mesh, UserId peer) {
  // Taken out of the table before the wait for the close, so that no lookup finds a link that is
  // already closing.
  MeshLink link = remove_link(*mesh, peer);
  if (!link) co_return;
  auto closing = rtc::close_peer(link->peer);
  (void)co_await std::move(closing);
}

std::vector<RoomParticipant> mesh_participants(MeshCallSession& mesh, const UserMap<SteadyTime>& presence,
                                               const LevelsValue& levels, PeerGains& gains, SteadyTime now) {
  // Peers heard lately come first and peers with a link are added, so a linked peer stays listed
  // even when its Presence signals stop.
  std::vector<UserId> ids = recent_ids(presence, now);
  {
    // The lock covers only the copying of ids; link_connected looks into the same table further
    // down, after the release.
    std::lock_guard lock(mesh.links->mu);
    for (const auto& [peer, link] : mesh.links->links) {
      if (std::find(ids.begin(), ids.end(), peer) == ids.end()) ids.push_back(peer);
    }
  }
  std::sort(ids.begin(), ids.end(), mesh_less);
  std::vector<RoomParticipant> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto level = levels.peers.find(id);
    out.push_back({id, level == levels.peers.end() ? 0.0F : level->second, peer_gain(gains, id),
                   link_connected(mesh, id)});
  }
  return out;
}

}  // namespace

std::vector<UserId> due_reinvites(MeshCallSession& mesh, const UserMap<SteadyTime>& presence,
                                  UserMap<Reinvite>& plans, SteadyTime now) {
  const std::vector<UserId> present = recent_ids(presence, now);
  std::erase_if(plans, [&present](const auto& plan) {
    return std::find(present.begin(), present.end(), plan.first) == present.end();
  });
  std::vector<UserId> out;
  for (const auto& peer : present) {
    // The other side invites: crossing invitations end in the smaller id's link.
    if (!mesh_less(mesh.own_id, peer)) continue;
    if (link_connected(mesh, peer)) {
      plans.erase(peer);
      continue;
    }
    // A link still connecting leaves the plan untouched, so if it fails the waits go on growing
    // instead of starting over.
    if (has_link(mesh, peer)) continue;
    const Duration first = mesh.options.reinvite_first;
    // try_emplace keeps an existing plan as it is. A fresh one only starts its wait, and the
    // invitation comes at a later tick.
    auto [it, fresh] = plans.try_emplace(peer, Reinvite{now + first, first});
    if (fresh || now < it->second.due) continue;
    out.push_back(peer);
    // With a first wait of 1 s and a limit of 16 s, a peer without a link from second 0 is due at
    // about 1, 3, 7, 15 and 31, then every 16 s. Taking the larger of limit and first wait keeps a
    // small limit from shortening the wait.
    it->second.wait = std::min(it->second.wait * 2, std::max(mesh.options.reinvite_limit, first));
    it->second.due = now + it->second.wait;
  }
  return out;
}

InviteAction invite_action(const UserId& own, const UserId& from, bool has_link, bool connected,
                           std::string_view offer_sdp) {
  if (!has_link) return InviteAction::kAnswer;
  if (connected) return offer_sdp.find("m=video") != std::string_view::npos ? InviteAction::kIgnore : InviteAction::kReplace;
  // Say ids 1 and 2 invited each other and neither link is connected. Side 1 ignores the Invite
  // from 2, side 2 replaces its own link and answers, so both keep the link that 1 offered.
  return mesh_less(own, from) ? InviteAction::kIgnore : InviteAction::kReplace;
}

asio::awaitable<void> run_mesh_room(MeshRoomTask task) {
  auto ex = co_await asio::this_coro::executor;
  auto setting_up = set_up_mesh(ex, task);
  auto set_up = co_await std::move(setting_up);
  // Nothing has been announced yet, so a failed setup ends without a Leave signal.
  if (!set_up) {
    const std::string text = format_message(i18n::current_language(), "core-spawn-room-2",
                                            {{"e", set_up.error().text()}});
    if (task.wake) task.wake(room_report::Ended{text});
    co_return;
  }
  MeshSessionPtr mesh = std::move(set_up->mesh);
  // Held in an optional so that it can be stopped before the goodbye instead of at the end of the
  // coroutine.
  std::optional<RunningMedia> media(std::move(set_up->media));
  auto report = [&task](RoomReport r) {
    if (task.wake) task.wake(std::move(r));
  };
  auto& session = task.session;
  report(room_report::Joined{});
  auto announcing = send_call_signal(crypto::CallSignal{crypto::CallSignal::Presence{session->user_id}}, session,
                                     task.room_id);
  co_await std::move(announcing);

  UserMap<SteadyTime> presence;
  // All are marked as seen before the first invitation goes out, so a later Presence from one of
  // them does not count as a newcomer's, and due_reinvites can watch those whose invitation
  // failed.
  for (const auto& id : task.initial_participants) seen_within_20s(presence, id, MeshClock::now());
  for (const auto& id : task.initial_participants) {
    auto inviting = invite_peer(mesh, id);
    co_await std::move(inviting);
  }
  std::optional<std::uint64_t> epoch;
  // Without a key ring the epoch stays unset, and the tick then skips the key check.
  if (mesh->media->key_ring) {
    auto key = session::load_conversation_group(*session, task.room_id);
    if (key) epoch = key->epoch;
  }

  std::function<std::size_t()> first_event = task.options.first_event;
  if (!first_event) {
    auto rng = std::make_shared<std::mt19937>(std::random_device{}());
    first_event = [rng] { return std::uniform_int_distribution<std::size_t>(0, 2)(*rng); };
  }
  asio::steady_timer timer(ex);
  // The presence timer's first tick was the announcement above.
  SteadyTime presence_due = MeshClock::now() + task.options.presence_period;
  SteadyTime tick_due = MeshClock::now() + task.options.tick_period;
  UserMap<Reinvite> reinvites;

  for (bool leaving = false; !leaving;) {
    const auto now = MeshClock::now();
    // A closed channel counts as ready, otherwise the loop would never get to the receive that
    // ends it.
    const bool ready[3] = {task.control.size() > 0 || task.control.closed(), now >= presence_due, now >= tick_due};
    // The varying start keeps a full control queue from holding back Presence and the tick. With
    // start 2 and only control and Presence ready, the search looks at 2, then 0, and takes
    // control.
    const std::size_t start = first_event() % 3;
    std::optional<std::size_t> event;
    for (std::size_t i = 0; i < 3 && !event; ++i) {
      if (ready[(start + i) % 3]) event = (start + i) % 3;
    }
    if (!event) {
      // Sleeps until the nearer due time or a control message. Which of them woke the loop does
      // not matter, since the next pass tests all three again.
      timer.expires_at(std::min(presence_due, tick_due));
      auto control_ready = task.control.ready();
      auto tick = timer.async_wait(asio::use_awaitable);
      auto any = std::move(control_ready) || std::move(tick);
      co_await std::move(any);
      continue;
    }
    if (*event == 1) {
      presence_due = mesh_next_due(presence_due, task.options.presence_period, now);
      auto sending = send_call_signal(crypto::CallSignal{crypto::CallSignal::Presence{session->user_id}}, session,
                                      task.room_id);
      co_await std::move(sending);
      continue;
    }
    if (*event == 2) {
      tick_due = mesh_next_due(tick_due, task.options.tick_period, now);
      if (epoch) {
        auto key = session::load_conversation_group(*session, task.room_id);
        // The group is loaded on each tick, but a key is installed only when its epoch differs
        // from the last one noted.
        if (key && key->epoch != *epoch) {
          install_mesh_media_key(*mesh, key->epoch, key->key);
          epoch = key->epoch;
        }
      }
      LevelsValue levels = take_mesh_levels(*mesh);
      auto list = mesh_participants(*mesh, presence, levels, *task.gains, MeshClock::now());
      report(room_report::Participants{std::move(list), levels.own});
      const std::vector<UserId> again = due_reinvites(*mesh, presence, reinvites, MeshClock::now());
      for (const auto& peer : again) {
        auto inviting = invite_peer(mesh, peer);
        co_await std::move(inviting);
      }
      continue;
    }
    auto message = task.control.try_recv();
    // This event is chosen only with a message queued or the channel closed, so an empty result
    // means closed and is handled like a request to leave.
    if (!message || std::holds_alternative<LeaveRequest>(*message)) {
      leaving = true;
      continue;
    }
    // A reference into `message`, which lives until the end of this pass; the handlers below take
    // parts of it by reference and must be awaited within the pass.
    const auto& signal = std::get<crypto::CallSignal>(*message).value;
    if (const auto* invite = std::get_if<crypto::CallSignal::Invite>(&signal)) {
      // Noted before the action is chosen, because even an ignored Invite shows that the peer is
      // in the room.
      seen_within_20s(presence, invite->from, MeshClock::now());
      const InviteAction action = invite_action(mesh->own_id, invite->from, has_link(*mesh, invite->from),
                                                link_connected(*mesh, invite->from), invite->sdp);
      if (action == InviteAction::kIgnore) continue;
      auto answering = answer_peer(mesh, *invite, action == InviteAction::kReplace);
      co_await std::move(answering);
    } else if (const auto* answer = std::get_if<crypto::CallSignal::Answer>(&signal)) {
      auto applying = apply_answer(mesh, *answer);
      co_await std::move(applying);
    } else if (const auto* gone = std::get_if<crypto::CallSignal::Leave>(&signal)) {
      auto dropping = drop_peer(mesh, gone->from);
      co_await std::move(dropping);
      // While its last signal still counted as recent, the peer would stay in the list and
      // due_reinvites could invite it back.
      presence.erase(gone->from);
    } else if (const auto* here = std::get_if<crypto::CallSignal::Presence>(&signal)) {
      // A newcomer is invited whichever id is smaller; if both sides do so at once, invite_action
      // settles which link stays.
      if (seen_within_20s(presence, here->from, MeshClock::now()) || has_link(*mesh, here->from)) continue;
      auto inviting = invite_peer(mesh, here->from);
      co_await std::move(inviting);
    }
  }

  // Capture and sending stop before the goodbye, which takes the MLS lock and a node request.
  media.reset();
  crypto::CallSignal goodbye{crypto::CallSignal::Leave{mesh->call_id, session->user_id}};
  auto saying = send_call_signal(std::move(goodbye), session, task.room_id);
  co_await std::move(saying);
  std::vector<MeshLink> links;
  {
    std::lock_guard lock(mesh->links->mu);
    // The links are moved out under the lock and closed after its release, since a std::mutex must
    // not be held across a co_await.
    for (auto& [peer, link] : mesh->links->links) links.push_back(std::move(link));
    mesh->links->links.clear();
  }
  for (const auto& link : links) {
    auto closing = rtc::close_peer(link->peer);
    (void)co_await std::move(closing);
  }
  report(room_report::Ended{});
}

}  // namespace ravik::voice
