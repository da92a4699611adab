/*
 * Sets up a peer connection to an SFU with one audio and two video tracks plus a signalling data
 * channel, and keeps it negotiated until leaving. connect_sfu builds everything in dependency
 * order and returns it with two watches, which the event handler feeds from connection callbacks.
 * Remote tracks take another path: the handler sorts them by sender and kind and queues them in
 * the shared state. After that, sfu_renegotiation_task answers offers arriving on the signalling
 * channel, and sfu_leave says goodbye before closing.
 */
#include "core/rtc/sfu.h"

#include <sodium.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/json_bounded.h"
#include "i18n/i18n.h"

namespace ravik::rtc {

namespace {

constexpr const char* kStreamId = "ravik-voice-stream";

struct LocalTrack {
  MediaKind kind;
  const char* track_id;
  const char* label;
};

// The order must match the slot arrays in connect_sfu, which are filled by index. The video track
// ids are also compared literally in local_video_track_ids, so a change here must be made there
// too.
constexpr LocalTrack kLocalTracks[] = {
    {MediaKind::kAudio, "ravik-voice-track", "ravik-voice"},
    {MediaKind::kVideo, "ravik-camera-track", "ravik-camera"},
    {MediaKind::kVideo, "ravik-screen-track", "ravik-screen"},
};

// Takes the payload type of the first codec the sender lists, or the registered default when it
// lists none.
std::uint8_t first_payload_type(const SampleTrack& track, std::uint8_t fallback) {
  const auto params = track.parameters();
  return params.codecs.empty() ? fallback : params.codecs.front().payload_type;
}

}  // namespace

Codec sfu_opus_codec() { return Codec{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", kOpusPayloadType, {}}; }
Codec sfu_vp8_codec() { return Codec{"video/VP8", 90000, 0, "", kVp8PayloadType, {}}; }

Error create_offer_error() { return Error(std::string(tr("core-create-offer-1"))); }
Error webrtc_create_offer_error() { return Error(std::string(tr("core-webrtc-create-offer-1"))); }

// Holds the peer by value, so the connection stays alive until the close has finished.
AsyncResult<void> close_peer(std::shared_ptr<PeerConnection> peer) {
  auto closing = peer->close();
  co_return co_await std::move(closing);
}

// Only the suffix counts: "x-camera" is a camera, while the local id "ravik-camera-track" ends
// differently and gives kNone.
VideoKind video_kind_of(std::string_view id) {
  if (id.ends_with("-camera")) return VideoKind::kCamera;
  if (id.ends_with("-screen")) return VideoKind::kScreen;
  return VideoKind::kNone;
}

// The watch is only ever set to true here, so later gathering states do not take completion back.
void SfuEventHandler::on_gathering_state(GatheringState state) {
  if (state == GatheringState::kComplete) gathering_.send(true);
}

// A disconnected state is logged but not counted as lost, since ICE can recover from it; failed
// and closed are final for this connection.
void SfuEventHandler::on_connection_state(PeerState state) {
  std::fprintf(stderr, "[sfu] состояние соединения: %s\n", std::string(peer_state_name(state)).c_str());
  if (state == PeerState::kFailed || state == PeerState::kClosed) lost_.send(true);
}

// The stream id carries the sender's UUID. A track whose stream id does not parse is dropped, as
// it could not be assigned to anyone.
void SfuEventHandler::on_track(std::shared_ptr<RemoteTrack> track) {
  auto sender = common::parse_uuid(track->stream_id());
  if (!sender) return;
  SfuRemoteTrack classified{track, *sender, track->kind(), VideoKind::kNone};
  if (track->kind() == MediaKind::kVideo) classified.video = video_kind_of(track->track_id());
  shared_->tracks_tx.send(std::move(classified));
}

AsyncResult<SfuConnection> connect_sfu(asio::any_io_executor executor, std::optional<MediaKey> media_key,
                                       std::optional<std::string> node_host, std::optional<wire::TurnConfig> turn,
                                       SfuOptions options) {
  // Both codecs go into the set before the interceptors are added, because that step works on the
  // set. Any failing step from here on ends the function with its error.
  CodecSet codecs;
  CO_TRYV(codecs.register_codec(sfu_opus_codec(), MediaKind::kAudio));
  CO_TRYV(codecs.register_codec(sfu_vp8_codec(), MediaKind::kVideo));
  CO_TRY(auto interceptors, add_standard_interceptors(codecs, Interceptors{}));
  auto building = build_ice_servers(std::move(turn), IceServerMode::kOneServer, options.ice);
  auto ice_servers = co_await std::move(building);

  // Stays null without a media key, and that null is passed on in the shared state.
  std::shared_ptr<KeyRing> key_ring;
  if (media_key) {
    key_ring = std::make_shared<KeyRing>();
    key_ring->context = crypto::new_sframe_context(media_key->epoch, media_key->key);
    key_ring->context.previous_epoch_grace_ms = crypto::grace_ms(options.previous_epoch_grace);
  }
  auto channel = make_channel<SfuRemoteTrack>();
  auto shared = std::make_shared<SfuShared>(std::move(channel.first), std::move(channel.second));
  shared->key_ring = key_ring;
  // Both watches start at false. The sending ends go to the handler and the receiving ends to the
  // returned connection, so the caller can wait without touching the handler.
  auto gathering = make_watch(false);
  auto lost = make_watch(false);
  auto handler = std::make_shared<SfuEventHandler>(gathering.first, lost.first, shared);

  PeerConfig config;
  config.ice_servers = std::move(ice_servers);
  config.codecs = std::move(codecs);
  config.interceptors = interceptors;
  config.handler = handler;
  config.inactivity_limit = options.inactivity_limit;
  config.rtcp_interval = options.rtcp_interval;
  auto detecting = detect_bind_addrs(std::move(node_host), options.ice);
  CO_TRY(config.bind_addrs, co_await std::move(detecting));
  // Consumes the config, so everything the peer needs, including the bind addresses found just
  // above, must be set by now.
  CO_TRY(auto peer, PeerConnection::create(executor, std::move(config)));

  SfuConnection c{.peer = peer,
                  .signal_channel = nullptr,
                  .audio_track = nullptr,
                  .camera_track = nullptr,
                  .screen_track = nullptr,
                  .shared = shared,
                  .gathering_done = gathering.second,
                  .connection_lost = lost.second};
  // Three parallel arrays pointing into `c`, in the order of kLocalTracks: index 1 fills the
  // camera's track, SSRC and payload type together.
  std::shared_ptr<SampleTrack>* slots[] = {&c.audio_track, &c.camera_track, &c.screen_track};
  std::uint32_t* ssrcs[] = {&c.audio_ssrc, &c.camera_ssrc, &c.screen_ssrc};
  std::uint8_t* pts[] = {&c.audio_payload_type, &c.camera_payload_type, &c.screen_payload_type};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& t = kLocalTracks[i];
    const bool audio = t.kind == MediaKind::kAudio;
    // Each track gets its own random SSRC, while all three share one stream id.
    TrackInit init{t.kind, t.track_id, kStreamId, t.label, randombytes_random(),
                   audio ? sfu_opus_codec() : sfu_vp8_codec()};
    CO_TRY(*slots[i], peer->add_track(std::move(init)));
    *ssrcs[i] = (*slots[i])->init().ssrc;
    *pts[i] = first_payload_type(**slots[i], audio ? kOpusPayloadType : kVp8PayloadType);
  }
  // Created before the connection is returned, so the caller's first offer already includes the
  // data channel.
  CO_TRY(c.signal_channel, peer->create_data_channel("signal"));
  co_return c;
}

asio::awaitable<void> sfu_wait_ready(WatchReceiver<bool> ready) {
  for (;;) {
    // The current value is checked before waiting, so a true set before the call is not missed.
    if (ready.borrow_and_update()) co_return;
    auto next = ready.changed();
    // Also ends the wait when changed() reports false, so returning does not prove the value
    // became true; callers that care must look at it again.
    if (!co_await std::move(next)) co_return;
  }
}

namespace {

// The order is fixed by the offer/answer exchange: the remote offer must be applied before an
// answer can be created, and the answer set locally before it is sent. The first failure stops the
// sequence, and no reply goes out.
AsyncResult<void> answer_offer(std::shared_ptr<DataChannel> channel, std::shared_ptr<PeerConnection> peer,
                               std::string sdp) {
  auto applying = peer->set_remote_description({SdpType::kOffer, std::move(sdp)});
  CO_TRYV(co_await std::move(applying));
  auto answering = peer->create_answer();
  CO_TRY(auto answer, co_await std::move(answering));
  auto setting = peer->set_local_description(std::move(answer));
  CO_TRYV(co_await std::move(setting));
  // The reply carries the description read back from the connection, not the answer created above,
  // so it reflects what the peer holds after setting it.
  auto local = peer->local_description();
  if (!local) co_return fail(create_offer_error());
  nlohmann::json reply = {{"sdp", local->sdp}, {"type", "answer"}};
  auto sending = channel->send_text(reply.dump());
  CO_TRYV(co_await std::move(sending));
  co_return Result<void>{};
}

}  // namespace

// Handles one message at a time, so two offers never overlap in the peer. It runs until the
// channel closes.
asio::awaitable<void> sfu_renegotiation_task(std::shared_ptr<DataChannel> channel,
                                             std::shared_ptr<PeerConnection> peer) {
  for (;;) {
    auto next = channel->recv();
    auto message = co_await std::move(next);
    if (!message) co_return;
    auto j = parse_json_bounded(*message);
    // Messages that are not JSON objects or not offers are skipped without ending the loop.
    if (j.is_discarded() || !j.is_object()) continue;
    auto type = j.find("type");
    if (type == j.end() || !type->is_string() || type->get<std::string>() != "offer") continue;
    auto sdp = j.find("sdp");
    // An offer with a missing or non-string "sdp" is passed on as empty text, leaving the peer to
    // accept or reject it.
    std::string text = sdp != j.end() && sdp->is_string() ? sdp->get<std::string>() : std::string();
    auto answering = answer_offer(channel, peer, std::move(text));
    auto done = co_await std::move(answering);
    // A failed renegotiation is only logged; the next offer gets a fresh attempt.
    if (!done) std::fprintf(stderr, "[sfu] перенастройка не удалась: %s\n", done.error().chain_text().c_str());
  }
}

asio::awaitable<void> sfu_leave(SfuConnection connection) {
  auto sending = connection.signal_channel->send_text(R"({"type":"leave"})");
  // Sending only queues the message, so it is flushed for up to a second before the close. If
  // sending failed there is nothing to wait for, and the peer is closed either way.
  if ((co_await std::move(sending)).has_value()) {
    auto flushing = connection.signal_channel->flush(std::chrono::seconds(1));
    co_await std::move(flushing);
  }
  auto closing = connection.peer->close();
  (void)co_await std::move(closing);
}

// Maps each section's mid to "camera" or "screen". A section with "a=mid:1" followed by
// "a=msid:ravik-voice-stream ravik-camera-track" adds "1" -> "camera"; audio and unknown tracks
// add nothing.
std::map<std::string, std::string> local_video_track_ids(std::string_view sdp) {
  std::map<std::string, std::string> out;
  std::optional<std::string> mid;
  while (!sdp.empty()) {
    const auto eol = sdp.find('\n');
    std::string_view line = sdp.substr(0, eol);
    // The last line may lack a newline; then the whole rest is consumed, which ends the loop.
    sdp.remove_prefix(eol == std::string_view::npos ? sdp.size() : eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("m=")) {
      // A new media section begins, so the previous section's mid must not be credited with its
      // tracks.
      mid.reset();
    } else if (line.starts_with("a=mid:")) {
      mid = std::string(line.substr(6));
    } else if (line.starts_with("a=msid:")) {
      // "a=msid:<stream id> <track id>": an msid that precedes the section's mid names nothing.
      std::string_view rest = line.substr(7);
      const auto space = rest.find(' ');
      if (space == std::string_view::npos) continue;
      rest.remove_prefix(space + 1);
      // Cuts at a further space if there is one; otherwise the rest of the line is the track id.
      const std::string_view track = rest.substr(0, rest.find(' '));
      const char* kind = track == "ravik-camera-track"   ? "camera"
                         : track == "ravik-screen-track" ? "screen"
                                                         : nullptr;
      if (kind != nullptr && mid) out[*mid] = kind;
    }
  }
  return out;
}

}  // namespace ravik::rtc
