/*
 * Runs the media and the links of a call in which this side holds one peer connection per other
 * participant. A single send task encodes and seals each captured frame once and hands the same
 * packet to every link, while each link has its own receive task that opens, decodes and leaves
 * the sound in the shared mixer. Links are negotiated first and entered in the table by add_link,
 * which also starts their receive task. The table is guarded by its mutex, which is not held
 * across a suspension; the tasks share it and the media state through shared pointers.
 */
#include "core/voice/mesh_call.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <vector>

#include "core/rtc/sfu.h"
#include "core/voice/audio_format.h"
#include "core/voice/room.h"
#include "i18n/i18n.h"

namespace ravik::voice {

namespace {

using namespace asio::experimental::awaitable_operators;

// `format` must hold exactly one %s, which receives the error's whole chain.
void mesh_log(const char* format, const Error& error) { std::fprintf(stderr, format, error.chain_text().c_str()); }

// Mute, level, encode once and seal once; none when the frame was dropped.
std::optional<Bytes> mesh_outgoing_packet(PcmFrame frame, bool muted, VoiceEncoder& encoder,
                                          crypto::SframeSender& sender, SfuMediaShared& media) {
  // The others get silence, not a gap, while the microphone is off.
  if (muted) std::fill(frame.begin(), frame.end(), std::uint8_t{0});
  // Measured after muting, so a muted microphone reports the level of silence and not of the room.
  raise_own_level(media.levels, rms_level(samples_of(frame)));
  auto packet = encode(encoder, frame);
  if (!packet) {
    mesh_log("[voice] не смог закодировать кадр: %s\n", packet.error());
    return std::nullopt;
  }
  // Whether packets are sealed depends on the ring alone; without one the encoded packet goes out
  // as it is.
  if (!media.key_ring) return std::move(*packet);
  auto sealed = seal_with_ring(*media.key_ring, sender, *packet);
  if (!sealed) {
    mesh_log("[voice] не смог зашифровать исходящий кадр: %s\n", sealed.error());
    return std::nullopt;
  }
  return std::move(*sealed);
}

// Copies the handles so that sending happens without the lock. A link removed meanwhile stays
// alive through its copy and may still be offered the current frame.
std::vector<MeshLink> mesh_all_links(MeshLinks& links) {
  std::vector<MeshLink> out;
  std::lock_guard lock(links.mu);
  out.reserve(links.links.size());
  for (const auto& [peer, link] : links.links) out.push_back(link);
  return out;
}

asio::awaitable<void> mesh_send_task(Receiver<PcmFrame> capture, VoiceEncoder encoder, crypto::SframeSender sender,
                                     Flag muted, std::shared_ptr<SfuMediaShared> media,
                                     std::shared_ptr<MeshLinks> links) {
  // The capture thread paces this task: one frame every 20 ms.
  for (;;) {
    auto next = capture.recv();
    auto frame = co_await std::move(next);
    // No frame means that the capture has ended, and the task ends with it.
    if (!frame) co_return;
    auto packet = mesh_outgoing_packet(std::move(*frame), muted->load(), encoder, sender, *media);
    // A frame that failed to encode or seal is skipped for all links, and the call goes on with
    // the next one.
    if (!packet) continue;
    // A failing link skips only itself.
    for (const auto& link : mesh_all_links(*links)) {
      auto sent = send_link_packet(*link->audio_track, *packet);
      if (!sent) mesh_log("[voice] не смог отправить кадр одному из пиров: %s\n", sent.error());
    }
  }
}

void mesh_take_payload(ByteView payload, const UserId& peer, VoiceDecoder& decoder, SfuMediaShared& media) {
  // Declared out here because `packet` is only a view: the opened bytes must live until decoding
  // is done.
  std::optional<Bytes> opened;
  ByteView packet = payload;
  if (media.key_ring) {
    opened = open_with_ring(*media.key_ring, payload);
    // A payload that does not open is dropped without a log line, unlike one that fails to decode.
    if (!opened) return;
    packet = *opened;
  }
  auto pcm = decode_packet(decoder, packet);
  if (!pcm) {
    mesh_log("[voice] не смог декодировать кадр одного из пиров: %s\n", pcm.error());
    return;
  }
  // The level has to be taken before the samples are moved into the mixer.
  raise_peer_level(media.levels, peer, rms_level(*pcm));
  auto guard = media.mixer.mutex.lock();
  // The mixer holds one frame per peer, so a newer frame replaces one still waiting there. If two
  // payloads are drained in a row, the second is what remains.
  media.mixer.frames[peer] = std::move(*pcm);
}

// Until the link is lost, its payloads end, or it is still not connected at `connect_limit`;
// then the link is closed and leaves the table unless a newer link of the peer took its place.
asio::awaitable<void> mesh_link_receive_task(MeshLink link, UserId peer, VoiceDecoder decoder,
                                             std::shared_ptr<SfuMediaShared> media, std::shared_ptr<MeshLinks> links,
                                             Duration connect_limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex);
  // Set once, before the loop: later waits on this timer run towards the same moment, so arriving
  // payloads do not extend the limit.
  deadline.expires_after(connect_limit);
  rtc::WatchReceiver<bool> lost = link->connection_lost;
  bool waiting_up = true;
  for (;;) {
    // Checked before the payloads on every pass, so a lost link ends at once even with payloads
    // still queued.
    if (lost.borrow_and_update()) break;
    // Goes from true to false once and never back; from then on the connect limit no longer
    // applies.
    if (waiting_up && link->connected.current()) waiting_up = false;
    // Takes queued payloads without suspending and returns to the top after each, which rechecks
    // for loss in between.
    if (auto payload = link->payloads->try_recv()) {
      mesh_take_payload(*payload, peer, decoder, *media);
      continue;
    }
    // Reached only when no payload was waiting, so those queued before the close are still played.
    if (link->payloads->closed()) break;
    auto payload_ready = link->payloads->ready();
    auto lost_changed = lost.changed();
    if (!waiting_up) {
      // The first of the two to finish ends the wait; either way the loop starts over and reads
      // the actual state there.
      auto woke = co_await (std::move(payload_ready) || std::move(lost_changed));
      if (woke.index() == 1 && !std::get<1>(woke)) break;  // the link's handler is gone
      continue;
    }
    auto due = deadline.async_wait(asio::use_awaitable);
    // Nothing here wakes on the connection coming up. That is noticed after the next payload or
    // loss change, or at the latest when the timer fires.
    auto woke = co_await (std::move(payload_ready) || std::move(lost_changed) || std::move(due));
    if (woke.index() == 1 && !std::get<1>(woke)) break;
    // The flag is read again because the link may have come up during the wait; in that case the
    // loop goes on and stops using the timer.
    if (woke.index() == 2 && !link->connected.current()) {
      std::fprintf(stderr, "[voice] связь с %s не установилась за %lld мс\n", peer.to_string().c_str(),
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(connect_limit).count()));
      break;
    }
  }
  auto closing = rtc::close_peer(link->peer);
  (void)co_await std::move(closing);
  {
    std::lock_guard lock(links->mu);
    auto it = links->links.find(peer);
    // Compares the link itself, not just the peer: after a reconnect the entry may already belong
    // to a newer link, which must stay.
    if (it != links->links.end() && it->second == link) links->links.erase(it);
  }
  auto guard = media->mixer.mutex.lock();
  // Removes the peer's last frame, so that none from the closed link is left for the mixer.
  media->mixer.frames.erase(peer);
}

// The local description once gathering is complete.
AsyncResult<std::string> mesh_gathered_sdp(MeshSessionPtr session, MeshLink link) {
  // Waiting comes first because the description is sent once, as a whole: read earlier, it could
  // lack candidates still being gathered. Running past the limit is an error, not a partial
  // description.
  auto gathering = wait_for(session->options.gathering_limit, link->gathering_done);
  CO_TRYV(co_await std::move(gathering));
  auto local = link->peer->local_description();
  if (!local) co_return fail(rtc::webrtc_create_offer_error());
  co_return std::move(local->sdp);
}

// Setting the local description is what starts gathering, so it must come before the wait in
// mesh_gathered_sdp.
AsyncResult<std::string> mesh_offer(MeshSessionPtr session, MeshLink link) {
  auto offering = link->peer->create_offer();
  CO_TRY(auto offer, co_await std::move(offering));
  auto setting = link->peer->set_local_description(std::move(offer));
  CO_TRYV(co_await std::move(setting));
  auto gathered = mesh_gathered_sdp(std::move(session), std::move(link));
  co_return co_await std::move(gathered);
}

// The offer has to be parsed and applied before an answer can be created from it; any failing step
// returns its error and leaves closing the link to mesh_open_link.
AsyncResult<std::string> mesh_answer(MeshSessionPtr session, MeshLink link, std::string offer_sdp) {
  CO_TRY(auto offer, rtc::signal_description(offer_sdp, rtc::SdpType::kOffer));
  auto applying = link->peer->set_remote_description(std::move(offer));
  CO_TRYV(co_await std::move(applying));
  auto answering = link->peer->create_answer();
  CO_TRY(auto answer, co_await std::move(answering));
  auto setting = link->peer->set_local_description(std::move(answer));
  CO_TRYV(co_await std::move(setting));
  auto gathered = mesh_gathered_sdp(std::move(session), std::move(link));
  co_return co_await std::move(gathered);
}

// A new link for the peer, offering or (given the peer's offer) answering; registered once its
// description is complete, closed on any failure.
AsyncResult<std::string> mesh_open_link(MeshSessionPtr session, UserId peer, std::optional<std::string> offer_sdp) {
  // Asked before anything is built, so a full call costs no connection.
  CO_TRYV(check_capacity(*session, peer));
  auto building = rtc::new_mesh_peer(session->executor, session->turn, session->options.peer);
  CO_TRY(auto built, co_await std::move(building));
  auto link = std::make_shared<rtc::MeshPeer>(std::move(built));
  auto negotiating = offer_sdp ? mesh_answer(session, link, std::move(*offer_sdp)) : mesh_offer(session, link);
  // Kept as a result instead of returning early, because a failure from here on must first close
  // the connection.
  Result<std::string> sdp = co_await std::move(negotiating);
  if (sdp) {
    auto added = add_link(session, peer, link);
    if (added) co_return sdp;
    // A link that could not be registered takes the same closing path as a failed negotiation.
    sdp = fail(std::move(added).error());
  }
  auto closing = rtc::close_peer(link->peer);
  (void)co_await std::move(closing);
  co_return sdp;
}

// Gives the wait a value to return, which wait_for can test after with_timeout to tell completion
// from expiry.
asio::awaitable<bool> mesh_flag_set(rtc::WatchReceiver<bool> flag) {
  auto waiting = wait_for_flag(std::move(flag));
  co_await std::move(waiting);
  co_return true;
}

}  // namespace

// Only fills in the session; no task runs until start_mesh_media or add_link.
MeshSessionPtr new_mesh_session(asio::any_io_executor executor, UserId call_id, UserId room_id, UserId own_id,
                                std::optional<wire::TurnConfig> turn, std::optional<MeshMediaKey> key,
                                session::SessionPtr signaling, MeshOptions options) {
  auto session = std::make_shared<MeshCallSession>();
  session->call_id = call_id;
  session->room_id = room_id;
  session->own_id = own_id;
  session->turn = std::move(turn);
  session->signaling = std::move(signaling);
  session->options = std::move(options);
  session->executor = std::move(executor);
  // The ring is created here or not at all: install_mesh_media_key updates an existing ring and
  // ignores a session without one.
  if (key) {
    session->media->key_ring = std::make_shared<rtc::KeyRing>();
    session->media->key_ring->context = crypto::new_sframe_context(key->epoch, key->key);
    session->media->key_ring->context.previous_epoch_grace_ms = crypto::grace_ms(session->options.previous_epoch_grace);
  }
  return session;
}

Result<RunningMedia> start_mesh_media(MeshCallSession& session, MediaDevices devices) {
  // Opened before any task is started, so a device or codec failure returns with nothing left
  // running.
  auto opened = TRY(open_call_audio(devices));
  // The sender goes into the returned RunningMedia and the receiver to the mixer task, which ties
  // the two together; no value is sent here.
  auto [alive_tx, alive_rx] = make_channel<bool>();
  auto alive = std::make_shared<Receiver<bool>>(std::move(alive_rx));
  // The task receives the session's shared parts and not the session reference, so it does not
  // rely on that reference staying valid.
  asio::co_spawn(session.executor,
                 mesh_send_task(std::move(opened.frames), std::move(opened.encoder), crypto::new_sframe_sender(),
                                session.muted, session.media, session.links),
                 asio::detached);
  asio::co_spawn(session.executor,
                 sfu_mixer_tick(session.media, session.deafened, session.gains, std::move(opened.to_playback), alive,
                                devices.mixer_period),
                 asio::detached);
  return opened.running(std::move(alive_tx));
}

void install_mesh_media_key(MeshCallSession& session, std::uint64_t epoch, ByteView key) {
  const auto& ring = session.media->key_ring;
  if (!ring) return;
  update_key_ring(*ring, epoch, key);
}

LevelsValue take_mesh_levels(MeshCallSession& session) { return take_levels(session.media->levels); }

Result<void> check_capacity(MeshCallSession& session, const UserId& peer) {
  std::size_t others = 0;
  {
    std::lock_guard lock(session.links->mu);
    // The peer itself is not counted, so replacing its existing link is not refused for lack of
    // room.
    for (const auto& [id, link] : session.links->links) others += id == peer ? 0 : 1;
  }
  // The 1 stands for this side, and the strict comparison keeps a place for the peer. With a
  // maximum of 4, two others pass (3 < 4) and three are refused (4 < 4 fails).
  if (others + 1 < MAX_MESH_PARTICIPANTS) return {};
  return fail(format_message(i18n::current_language(), "core-check-capacity-1",
                             {{"MAX_MESH_PARTICIPANTS", std::to_string(MAX_MESH_PARTICIPANTS)},
                              {"others", std::to_string(others)}}));
}

Result<void> add_link(MeshSessionPtr session, const UserId& peer, MeshLink link) {
  // Made first, so that a failure leaves the table unchanged.
  auto decoder = TRY(opus_decoder_new());
  {
    std::lock_guard lock(session->links->mu);
    // Replaces an older link of the peer without closing it; that link's receive task runs on
    // until its own end and then leaves this entry alone.
    session->links->links[peer] = link;
  }
  // Called after the lock is released, so the callback may use functions that take it, such as
  // link_of, and will find the new link there.
  if (session->options.link_added) session->options.link_added(peer, link);
  asio::co_spawn(session->executor,
                 mesh_link_receive_task(std::move(link), peer, std::move(decoder), session->media, session->links,
                                        session->options.connect_limit),
                 asio::detached);
  return {};
}

asio::awaitable<void> invite_peer(MeshSessionPtr session, UserId peer) {
  auto opening = mesh_open_link(session, peer, std::nullopt);
  auto sdp = co_await std::move(opening);
  // A failure is only logged, and no invite goes out; the caller learns nothing of it.
  if (!sdp) {
    std::fprintf(stderr, "[room] не смог пригласить %s: %s\n", peer.to_string().c_str(),
                 sdp.error().chain_text().c_str());
    co_return;
  }
  // Sent only once the link is in the table, so an answer that comes back quickly can find it.
  crypto::CallSignal invite{crypto::CallSignal::Invite{session->call_id, session->own_id, peer, std::move(*sdp)}};
  auto sending = send_call_signal(std::move(invite), session->signaling, session->room_id);
  co_await std::move(sending);
}

// Returns the answer's description without sending it; delivering it is left to the caller.
AsyncResult<std::string> answer_invite(MeshSessionPtr session, UserId peer, std::string offer_sdp) {
  auto opening = mesh_open_link(std::move(session), peer, std::move(offer_sdp));
  co_return co_await std::move(opening);
}

// Has no time limit of its own; wait_for adds one.
asio::awaitable<void> wait_for_flag(rtc::WatchReceiver<bool> flag) {
  auto waiting = rtc::sfu_wait_ready(std::move(flag));
  co_await std::move(waiting);
}

AsyncResult<void> wait_for(Duration limit, rtc::WatchReceiver<bool> flag) {
  auto waiting = mesh_flag_set(std::move(flag));
  auto timed = with_timeout(std::move(waiting), limit);
  auto done = co_await std::move(timed);
  if (done) co_return Result<void>{};
  // Whole seconds only, rounded down: a limit of 1500 ms is reported as "1s".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  co_return fail(format_message(i18n::current_language(), "core-wait-for-1",
                                {{"timeout", fmt::format("{}s", seconds)}}));
}

bool has_link(MeshCallSession& session, const UserId& peer) { return link_of(session, peer) != nullptr; }

// False both for a peer without a link and for one whose link is not up; has_link tells them
// apart.
bool link_connected(MeshCallSession& session, const UserId& peer) {
  MeshLink link = link_of(session, peer);
  return link && link->connected.current();
}

// The returned handle shares ownership, so it stays usable after the link has left the table; null
// means no link.
MeshLink link_of(MeshCallSession& session, const UserId& peer) {
  std::lock_guard lock(session.links->mu);
  auto it = session.links->links.find(peer);
  return it == session.links->links.end() ? nullptr : it->second;
}

// Takes the link out of the table only, so the send task skips it from its next copy on. The
// connection is not closed and its receive task is not stopped here; the caller gets the handle
// for that, or null if there was none.
MeshLink remove_link(MeshCallSession& session, const UserId& peer) {
  std::lock_guard lock(session.links->mu);
  auto it = session.links->links.find(peer);
  if (it == session.links->links.end()) return nullptr;
  MeshLink link = std::move(it->second);
  session.links->links.erase(it);
  return link;
}

}  // namespace ravik::voice
