/*
 * Builds one voice link: a peer connection with a single Opus track, plus the watches and the
 * channel through which its owner follows it. new_mesh_peer runs in a fixed order: codecs and
 * interceptors, ICE servers, event handler, bind addresses, connection, track. MeshEventHandler
 * holds the sending ends and turns connection callbacks into values, while the returned MeshPeer
 * holds the receiving ends. Incoming audio goes from the first remote track through
 * forward_link_track into the payload channel. signal_description reads the remote side's session
 * description in either of two forms.
 */
#include "core/rtc/mesh_peer.h"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json_bounded.h"

namespace ravik::rtc {

// Used for the codec set and again for the track, so both describe the same format under payload
// type 111.
Codec mesh_opus_codec() { return Codec{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 111, {}}; }

// Takes the text between the first colon and the next ":" or "?":
// "turn:turn.example.org:3478?transport=udp" gives "turn.example.org". The result is the host
// whose route detect_bind_addrs looks up.
std::optional<std::string> turn_host(const std::optional<wire::TurnConfig>& config) {
  if (!config) return std::nullopt;
  const std::string& url = config->turn_url;
  const auto colon = url.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto start = colon + 1;
  const auto end = url.find_first_of(":?", start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (host.empty()) return std::nullopt;
  return host;
}

void MeshEventHandler::on_gathering_state(GatheringState state) {
  if (state == GatheringState::kComplete) gathering_.send(true);
}

// The handler sends nothing but true, so these are one-way signals: a link that drops to
// kDisconnected and then recovers does not have its loss taken back here.
void MeshEventHandler::on_connection_state(PeerState state) {
  std::fprintf(stderr, "[voice] состояние соединения: %s\n", std::string(peer_state_name(state)).c_str());
  if (state == PeerState::kConnected) connected_.send(true);
  if (state == PeerState::kDisconnected || state == PeerState::kFailed || state == PeerState::kClosed) {
    lost_.send(true);
  }
}

void MeshEventHandler::on_ice_state(std::string_view state) {
  std::fprintf(stderr, "[voice] ICE-состояние: %s\n", std::string(state).c_str());
}

void MeshEventHandler::on_candidate_error(const CandidateError& e) {
  std::fprintf(stderr, "[voice] ошибка ICE-кандидата: %s:%u через %s — код %d (%s)\n", e.address.c_str(),
               static_cast<unsigned>(e.port), e.url.c_str(), e.code, e.text.c_str());
}

void MeshEventHandler::on_track(std::shared_ptr<RemoteTrack> track) {
  // The first track takes the sender and later ones are ignored. The reset matters because a
  // moved-from optional still holds a value, so without it a second track would start forwarding
  // through an emptied sender.
  if (!payloads_) return;
  Sender<Bytes> payloads = std::move(*payloads_);
  payloads_.reset();
  asio::co_spawn(executor_, forward_link_track(std::move(track), std::move(payloads)), asio::detached);
}

// Runs until read_rtp gives no packet. The outcome of send is dropped on purpose, so a failed send
// does not stop the track from being read.
asio::awaitable<void> forward_link_track(std::shared_ptr<RemoteTrack> track, Sender<Bytes> payloads) {
  for (;;) {
    auto reading = track->read_rtp();
    auto packet = co_await std::move(reading);
    if (!packet) co_return;
    (void)payloads.send(Bytes(packet->payload.begin(), packet->payload.end()));
  }
}

AsyncResult<MeshPeer> new_mesh_peer(asio::any_io_executor executor, std::optional<wire::TurnConfig> config,
                                    MeshPeerOptions options) {
  CodecSet codecs;
  // Opus must be in the set before the interceptors are added, or it would miss the transport-cc
  // feedback.
  CO_TRYV(codecs.register_codec(mesh_opus_codec(), MediaKind::kAudio));
  CO_TRY(auto interceptors, add_standard_interceptors(codecs, Interceptors{}));
  // The host is read out first because config is moved away in the next statement.
  std::optional<std::string> bind_host = turn_host(config);
  auto building = build_ice_servers(std::move(config), IceServerMode::kPerUrl, options.ice);
  auto ice_servers = co_await std::move(building);

  // The first half of each pair goes to the handler and the second to the MeshPeer. They are made
  // before the connection because the handler is part of its configuration.
  auto gathering = make_watch(false);
  auto connected = make_watch(false);
  auto lost = make_watch(false);
  auto [payload_tx, payload_rx] = make_channel<Bytes>();
  auto handler = std::make_shared<MeshEventHandler>(executor, gathering.first, connected.first, lost.first,
                                                    std::move(payload_tx));

  PeerConfig peer_config;
  peer_config.ice_servers = std::move(ice_servers);
  peer_config.codecs = std::move(codecs);
  peer_config.interceptors = interceptors;
  peer_config.handler = handler;
  peer_config.inactivity_limit = options.inactivity_limit;
  peer_config.rtcp_interval = options.rtcp_interval;
  auto detecting = detect_bind_addrs(std::move(bind_host), options.ice);
  // Unlike an unresolved TURN server, a failure to find a local address fails the whole link.
  CO_TRY(peer_config.bind_addrs, co_await std::move(detecting));
  CO_TRY(auto peer, PeerConnection::create(executor, std::move(peer_config)));

  TrackInit init{MediaKind::kAudio, "ravik-voice-track", "ravik-voice-stream", "ravik-voice", randombytes_random(),
                 mesh_opus_codec()};
  CO_TRY(auto track, peer->add_track(std::move(init)));
  const auto params = track->parameters();
  // Guards the front() below. The payload type handed to the caller is the one the sender reports,
  // not the constant from mesh_opus_codec.
  if (params.codecs.empty()) co_return fail("sender has no negotiated codec");
  // The payload receiver sits behind a shared pointer, so copies of a MeshPeer read from the same
  // channel instead of each having their own.
  MeshPeer link{.peer = peer,
                .audio_track = track,
                .gathering_done = gathering.second,
                .connected = connected.second,
                .connection_lost = lost.second,
                .payloads = std::make_shared<Receiver<Bytes>>(std::move(payload_rx)),
                .audio_ssrc = track->init().ssrc,
                .audio_payload_type = params.codecs.front().payload_type};
  co_return link;
}

// SDP text begins with "v=", so a leading "{" marks the JSON form. Plain SDP takes its type from
// `kind`, while JSON brings its own and overrides it: {"type":"answer","sdp":"v=0..."} passed with
// kOffer comes back as kAnswer. Other types, such as "pranswer", are refused.
Result<SessionDescription> signal_description(std::string_view sdp, SdpType kind) {
  if (!sdp.starts_with("{")) return SessionDescription{kind, std::string(sdp)};
  auto j = parse_json_bounded(sdp);
  if (j.is_discarded() || !j.is_object()) return fail("the session description is not a JSON object");
  auto type = j.find("type");
  auto text = j.find("sdp");
  if (type == j.end() || !type->is_string() || text == j.end() || !text->is_string()) {
    return fail("the session description has no \"type\" and \"sdp\" texts");
  }
  const std::string name = type->get<std::string>();
  if (name != "offer" && name != "answer") return fail("unknown session description type " + name);
  return SessionDescription{name == "offer" ? SdpType::kOffer : SdpType::kAnswer, text->get<std::string>()};
}

}  // namespace ravik::rtc
