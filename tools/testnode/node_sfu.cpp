/*
 * Runs a small selective forwarding unit inside the test node, relaying audio and video packets
 * between the members of a room without decoding them. A client fetches a one-time token through
 * route_sfu, then posts its offer to serve_sfu_join, which runs answer_join on the SFU's executor
 * and blocks until the answer is ready. From then on the connection's events drive coroutines: one
 * per incoming track copies packets, one per "signal" channel reads answers and "leave", and
 * renegotiate sends new offers. They share SfuSide, whose mutex also guards the participants'
 * negotiation state. The functions at the end set faults and read counters for tests.
 */
#include "testnode/node_sfu.h"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "base/executor.h"
#include "core/rtc/peer.h"
#include "core/rtc/sfu.h"
#include "testnode/node_state.h"

namespace ravik::testnode {

namespace {

using namespace std::chrono_literals;

struct Participant;

// One track a participant sends, forwarded to every other participant of the room.
struct Source {
  std::string track_id;  // "<user id>-voice", "-camera" or "-screen"
  rtc::MediaKind kind = rtc::MediaKind::kAudio;
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  // Kept so that key-frame requests from receivers can travel back to the sender.
  std::shared_ptr<rtc::RemoteTrack> track;
};

// One joined connection. It is created by serve_sfu_join and enters the shared map after its
// answer is ready; sources, forwards and the negotiation fields are read and written under
// SfuSide::mu.
struct Participant {
  std::string user_id;
  std::string username;
  std::string room;
  std::map<std::string, std::string> video_kinds;  // mid of its offer to "camera" or "screen"
  std::shared_ptr<rtc::PeerConnection> peer;
  // Null until the client's data channel arrives; until then renegotiate just marks the
  // participant as pending.
  std::shared_ptr<rtc::DataChannel> signal;
  // Filled by forward_loop once a track's first packet has revealed its SSRC; a newcomer's
  // catch-up reads it.
  std::vector<std::shared_ptr<Source>> sources;
  // Forwarding tracks on this participant's connection, by the SSRC of their source.
  std::map<std::uint32_t, std::shared_ptr<rtc::SampleTrack>> forwards;
  // Forwards only carry packets once the participant's answer covers them: a packet of an SSRC
  // its side does not know yet would be routed by payload type to the wrong section.
  std::set<std::uint32_t> offered;
  // SSRCs covered by an answer so far. It grows by the contents of `offered` at each answer, and
  // forward_loop skips a forward that is not in it.
  std::set<std::uint32_t> live;
  // True from the start of an offer until its answer has been applied, or until sending the offer
  // fails.
  bool negotiating = false;
  // Something changed while no offer could be made; the next answer or the opening of the channel
  // triggers the missing offer.
  bool pending = false;
};

// The canned reply that answer_next_joins hands out in place of a real join.
struct JoinReply {
  int status = 0;
  std::string body;
};

}  // namespace

// State shared by the request handlers, the coroutines and the test switches. The mutex is not
// recursive, so ex() must not be called with it held, while room_of expects the caller to hold it.
struct SfuSide {
  mutable std::mutex mu;
  bool available = true;
  std::map<std::string, std::pair<std::string, std::string>> tokens;  // token to room and user id
  std::map<std::string, std::shared_ptr<Participant>> participants;   // by user id
  std::vector<std::string> order;                                     // user ids in joining order
  std::map<std::string, std::vector<std::string>> messages;           // by user name
  std::map<std::string, std::size_t> offers;                          // by user name
  std::map<std::string, bool> dropped;                                // by user name
  std::map<std::string, std::size_t> lose_video;                      // packets still to lose, by user name
  std::map<std::string, std::vector<std::string>> join_offers;        // by user name
  // What arrived over each connection a user ever had, also after it closed.
  std::map<std::string, std::vector<rtc::PeerConnection::MediaArrivals>> arrivals_of;  // by user name
  std::string join_path{kSfuJoinPath};
  std::optional<wire::TurnConfig> turn;
  std::size_t join_replies = 0;
  JoinReply join_reply;
  std::chrono::milliseconds stall{0};
  bool stopped = false;  // no more joins; every connection closed or closing
  // Created by the first ex() call, so a node that never sees a join has no executor to wind down.
  std::unique_ptr<Executor> executor;

  ~SfuSide() { shut_down(); }

  // Closes every connection on the SFU's executor and waits until everything running there has
  // ended. Stopping the executor instead would strand a coroutine that waits on the media stack
  // (a channel's flush, a close in progress): it would hold its connection, DTLS state
  // included, past the end of the process.
  void shut_down() {
    std::vector<std::shared_ptr<Participant>> open;
    Executor* running = nullptr;
    {
      std::lock_guard lock(mu);
      // The flag makes the work run once, so the destructor does nothing more after an explicit
      // shut_down_sfu.
      if (stopped) return;
      stopped = true;
      // The connections are moved out under the lock and closed after it is released, since
      // coroutines still running on the executor need the same mutex to finish.
      for (auto& [id, p] : participants) open.push_back(p);
      participants.clear();
      order.clear();
      running = executor.get();
    }
    if (running == nullptr) return;
    std::promise<void> closed;
    // The completion handler fires on an exception too, so the wait below cannot hang on a failed
    // close. Capturing `closed` by reference works because this function stays in the wait until
    // the handler has set it.
    asio::co_spawn(running->workers(), close_all(std::move(open)), [&closed](std::exception_ptr) { closed.set_value(); });
    closed.get_future().wait();
    running->join();
  }

  // Closes one connection after the other; a failed close is ignored and the next one still gets
  // its turn.
  static asio::awaitable<void> close_all(std::vector<std::shared_ptr<Participant>> open) {
    for (auto& p : open) {
      if (!p->peer) continue;
      auto closing = p->peer->close();
      (void)co_await std::move(closing);
    }
  }

  asio::any_io_executor ex() {
    std::lock_guard lock(mu);
    if (!executor) executor = std::make_unique<Executor>(2, 1);
    return executor->workers();
  }

  // The room's participants in joining order. Walking `order` rather than the map matters, as the
  // map is sorted by user id. Call with `mu` held.
  std::vector<std::shared_ptr<Participant>> room_of(const std::string& room) {
    std::vector<std::shared_ptr<Participant>> out;
    for (const auto& id : order) {
      auto it = participants.find(id);
      if (it != participants.end() && it->second->room == room) out.push_back(it->second);
    }
    return out;
  }
};

std::shared_ptr<SfuSide> make_sfu_side() { return std::make_shared<SfuSide>(); }
void shut_down_sfu(SfuSide& side) { side.shut_down(); }

namespace {

// A fresh set per connection, limited to the Opus and VP8 codecs that forward_to also uses, so
// packets can pass through without transcoding.
rtc::CodecSet sfu_codecs() {
  rtc::CodecSet codecs;
  (void)codecs.register_codec(rtc::sfu_opus_codec(), rtc::MediaKind::kAudio);
  (void)codecs.register_codec(rtc::sfu_vp8_codec(), rtc::MediaKind::kVideo);
  return codecs;
}

asio::awaitable<void> renegotiate(std::weak_ptr<SfuSide> side, std::shared_ptr<Participant> p);

// Adds a forwarding track for `source` on `target` (unless there is one) and renegotiates.
void forward_to(const std::shared_ptr<SfuSide>& side, const std::shared_ptr<Participant>& from,
                const std::shared_ptr<Source>& source, const std::shared_ptr<Participant>& target) {
  {
    // Both callers may offer the same pair: a track's first packet and a newcomer's catch-up. The
    // SSRC check turns the repeat into a no-op.
    std::lock_guard lock(side->mu);
    if (target->forwards.contains(source->ssrc) || !target->peer) return;
  }
  // The forwarding track takes over the source's SSRC, which is what lets forward_loop write the
  // received packets unchanged and look up the forward by that number.
  rtc::TrackInit init{source->kind, source->track_id, from->user_id, source->track_id, source->ssrc,
                      source->kind == rtc::MediaKind::kAudio ? rtc::sfu_opus_codec() : rtc::sfu_vp8_codec()};
  auto track = target->peer->add_track(std::move(init));
  if (!track) {
    std::fprintf(stderr, "[testnode sfu] forwarding track: %s\n", track.error().text().c_str());
    return;
  }
  // A key-frame request from the receiver goes to the sender.
  std::weak_ptr<rtc::RemoteTrack> upstream = source->track;
  (*track)->set_key_frame_handler([upstream] {
    if (auto t = upstream.lock()) (void)t->request_key_frame();
  });
  {
    // Registered but not yet live: packets start to flow after the target has answered an offer
    // that includes this SSRC.
    std::lock_guard lock(side->mu);
    target->forwards[source->ssrc] = *track;
  }
  // Several tracks added in a row each spawn this; calls that find an offer under way collapse
  // into one follow-up offer.
  asio::co_spawn(side->ex(), renegotiate(side, target), asio::detached);
}

// Reads a participant's track and hands each packet, as it is, to every forwarding track.
asio::awaitable<void> forward_loop(std::weak_ptr<SfuSide> weak_side, std::weak_ptr<Participant> weak,
                                   std::shared_ptr<rtc::RemoteTrack> track, std::string video_kind) {
  // The SSRC is taken from the first packet, so a track that never delivers one is not announced
  // to the room.
  auto reading = track->read_rtp();
  auto first = co_await std::move(reading);
  auto from = weak.lock();
  auto side = weak_side.lock();
  if (!first || !from || !side) co_return;
  auto source = std::make_shared<Source>();
  source->kind = track->kind();
  source->ssrc = first->ssrc;
  source->payload_type = first->payload_type;
  source->track = track;
  // For user id "u1" an audio track becomes "u1-voice", and a video track of kind "screen" becomes
  // "u1-screen".
  source->track_id = from->user_id + "-" + (track->kind() == rtc::MediaKind::kAudio ? "voice" : video_kind);
  std::vector<std::shared_ptr<Participant>> others;
  {
    std::lock_guard lock(side->mu);
    from->sources.push_back(source);
    // Reaches those in the room now; whoever joins later picks this source up from `sources` in
    // the catch-up step of on_data_channel.
    for (auto& p : side->room_of(from->room)) {
      if (p != from) others.push_back(p);
    }
  }
  for (auto& other : others) forward_to(side, from, source, other);
  // The loop below may wait on reads for a long time. Strong references held across those waits
  // would keep the participant and the whole SFU side alive.
  from.reset();
  side.reset();
  std::optional<rtc::RtpPacket> packet = std::move(first);
  while (packet) {
    // Targets are gathered under the lock and written to after it is released; the shared pointers
    // keep a track usable even if a "leave" erases it in between.
    std::vector<std::shared_ptr<rtc::SampleTrack>> targets;
    {
      auto side = weak_side.lock();
      if (!side) co_return;
      std::lock_guard lock(side->mu);
      // All rooms are scanned, but a participant has a forward for this SSRC only if forward_to
      // added one, and that is called for members of the sender's room.
      for (auto& [id, p] : side->participants) {
        auto it = p->forwards.find(source->ssrc);
        if (it == p->forwards.end() || !p->live.contains(source->ssrc)) continue;
        // A packet lost here is in no forwarding history, so no retransmission brings it back.
        auto losing = side->lose_video.find(p->username);
        // Counts down per user across all video sources: with 3 set, the next three live video
        // packets meant for that user vanish and the fourth goes through. Audio is untouched.
        if (source->kind == rtc::MediaKind::kVideo && losing != side->lose_video.end() && losing->second > 0) {
          --losing->second;
          continue;
        }
        targets.push_back(it->second);
      }
    }
    for (auto& t : targets) (void)t->write_rtp(*packet);
    auto next = track->read_rtp();
    packet = co_await std::move(next);
  }
}

asio::awaitable<void> renegotiate(std::weak_ptr<SfuSide> weak_side, std::shared_ptr<Participant> p) {
  auto side = weak_side.lock();
  if (!side) co_return;
  {
    std::lock_guard lock(side->mu);
    // One offer at a time; what changes meanwhile goes into the next one.
    if (!p->signal || !p->signal->is_open() || p->negotiating) {
      // Picked up when the running offer is answered, or by the catch-up once the channel opens.
      p->pending = true;
      co_return;
    }
    p->negotiating = true;
    p->pending = false;
    // A snapshot of what this offer covers. A track registered later is not marked live by this
    // offer's answer; its own renegotiate call sets `pending`, and the next offer covers it.
    p->offered.clear();
    for (auto& [ssrc, track] : p->forwards) p->offered.insert(ssrc);
  }
  side.reset();
  auto offering = p->peer->create_offer();
  auto offer = co_await std::move(offering);
  bool sent = false;
  if (offer) {
    auto setting = p->peer->set_local_description(*offer);
    if (co_await std::move(setting)) {
      auto local = p->peer->local_description();
      json message = json::object();
      message["type"] = "offer";
      // The connection's own local description is preferred; the text from create_offer is the
      // fallback when there is none.
      message["sdp"] = local ? local->sdp : offer->sdp;
      auto sending = p->signal->send_text(message.dump());
      sent = static_cast<bool>(co_await std::move(sending));
    }
  }
  side = weak_side.lock();
  if (!side) co_return;
  std::lock_guard lock(side->mu);
  // After a successful send `negotiating` stays set until signal_loop has handled the answer.
  // After a failure no answer will come, so it is cleared here to let a later call make a new
  // offer.
  if (sent) {
    ++side->offers[p->username];
  } else {
    p->negotiating = false;
  }
}

// The participant's "signal" channel: answers to our offers, and "leave".
asio::awaitable<void> signal_loop(std::weak_ptr<SfuSide> weak_side, std::weak_ptr<Participant> weak,
                                  std::shared_ptr<rtc::DataChannel> channel) {
  // Runs until the channel fails, the participant or the SFU side is gone, or the client leaves.
  for (;;) {
    auto next = channel->recv();
    auto message = co_await std::move(next);
    auto p = weak.lock();
    auto side = weak_side.lock();
    if (!message || !p || !side) co_return;
    {
      // Recorded before parsing, so tests also see messages that are malformed or of an unknown
      // type.
      std::lock_guard lock(side->mu);
      side->messages[p->username].push_back(*message);
    }
    // With exceptions turned off, bad JSON yields a discarded value that is not an object; the
    // type is then empty and the message is ignored.
    json j = json::parse(*message, nullptr, false);
    const std::string type = j.is_object() && j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "";
    if (type == "answer" && j.contains("sdp") && j["sdp"].is_string()) {
      auto applying = p->peer->set_remote_description({rtc::SdpType::kAnswer, j["sdp"].get<std::string>()});
      (void)co_await std::move(applying);
      bool again = false;
      {
        std::lock_guard lock(side->mu);
        p->negotiating = false;
        // Earlier live SSRCs stay in the set, so running forwards are not interrupted by a new
        // round.
        p->live.insert(p->offered.begin(), p->offered.end());
        // Changes that arrived during the round were only noted; this starts the single offer that
        // covers them all.
        again = p->pending;
      }
      if (again) {
        side.reset();
        auto redo = renegotiate(weak_side, p);
        co_await std::move(redo);
      }
    } else if (type == "leave") {
      std::shared_ptr<Participant> gone;
      {
        std::lock_guard lock(side->mu);
        auto it = side->participants.find(p->user_id);
        if (it != side->participants.end()) {
          gone = it->second;
          side->participants.erase(it);
          std::erase(side->order, p->user_id);
        }
        // Once its SSRCs are gone from the others' forwards, forward_loop finds no target for this
        // sender's packets.
        for (auto& [id, other] : side->participants) {
          for (auto& s : p->sources) other->forwards.erase(s->ssrc);
        }
      }
      // The lock and the strong reference are both released before the wait for the close.
      side.reset();
      if (gone) {
        auto closing = gone->peer->close();
        (void)co_await std::move(closing);
      }
      co_return;
    }
  }
}

// Turns the connection's callbacks into coroutines on the SFU's executor. The participant owns the
// connection and the connection gets this handler, so the pointer back is weak to avoid an
// ownership cycle.
class ParticipantEvents : public rtc::EventHandler {
 public:
  ParticipantEvents(std::weak_ptr<SfuSide> side, std::shared_ptr<rtc::WatchSender<bool>> gathered)
      : side_(std::move(side)), gathered_(std::move(gathered)) {}
  // Must be called before the connection is created; until then on_track and on_data_channel find
  // no participant and do nothing.
  void bind(std::weak_ptr<Participant> p) { participant_ = std::move(p); }

  void on_gathering_state(rtc::GatheringState s) override {
    if (s == rtc::GatheringState::kComplete) gathered_->send(true);
  }
  void on_track(std::shared_ptr<rtc::RemoteTrack> track) override {
    auto p = participant_.lock();
    auto side = side_.lock();
    if (!p || !side) return;
    // The default for a track whose mid the join request did not list. With "video": {"1":
    // "screen"}, mid "1" is a screen and any other video a camera. Audio ignores the value.
    std::string kind = "camera";
    {
      std::lock_guard lock(side->mu);
      if (auto it = p->video_kinds.find(track->mid()); it != p->video_kinds.end()) kind = it->second;
    }
    asio::co_spawn(side->ex(), forward_loop(side_, participant_, std::move(track), kind), asio::detached);
  }
  void on_data_channel(std::shared_ptr<rtc::DataChannel> channel) override {
    auto p = participant_.lock();
    auto side = side_.lock();
    // Channels with another label are ignored.
    if (!p || !side || channel->label() != "signal") return;
    {
      // Stored before the coroutines start, because renegotiate sends its offers through it.
      std::lock_guard lock(side->mu);
      p->signal = channel;
    }
    asio::co_spawn(side->ex(), signal_loop(side_, participant_, channel), asio::detached);
    // Once the channel is open, the tracks already in the room reach the newcomer.
    auto catch_up = [](std::weak_ptr<SfuSide> weak_side, std::weak_ptr<Participant> weak,
                       std::shared_ptr<rtc::DataChannel> channel) -> asio::awaitable<void> {
      // Offers travel over this channel, so tracks added earlier could not be announced yet. If it
      // is not open within 10 seconds the catch-up ends.
      auto opening = channel->wait_open(10s);
      if (!co_await std::move(opening)) co_return;
      auto p = weak.lock();
      auto side = weak_side.lock();
      if (!p || !side) co_return;
      std::vector<std::pair<std::shared_ptr<Participant>, std::shared_ptr<Source>>> existing;
      bool pending = false;
      {
        std::lock_guard lock(side->mu);
        for (auto& other : side->room_of(p->room)) {
          if (other == p) continue;
          // The sender is kept beside its source because forward_to needs the user id for the new
          // track.
          for (auto& s : other->sources) existing.push_back({other, s});
        }
        pending = p->pending;
      }
      for (auto& [other, s] : existing) forward_to(side, other, s, p);
      side.reset();
      // Covers requests that came in while the channel was still closed. If forward_to has already
      // started an offer, this call just marks another round.
      if (pending) {
        auto redo = renegotiate(weak_side, p);
        co_await std::move(redo);
      }
    };
    asio::co_spawn(side->ex(), catch_up(side_, participant_, std::move(channel)), asio::detached);
  }

 private:
  std::weak_ptr<SfuSide> side_;
  std::shared_ptr<rtc::WatchSender<bool>> gathered_;
  std::weak_ptr<Participant> participant_;
};

// Builds the connection and returns the answer's SDP. The order is fixed by the offer/answer
// exchange: apply the offer, create the answer, set it as local, wait for gathering, then read the
// local description.
AsyncResult<std::string> answer_join(std::shared_ptr<SfuSide> side, std::shared_ptr<Participant> p,
                                     std::string offer) {
  auto ex = side->ex();
  auto gathered = rtc::make_watch(false);
  auto events = std::make_shared<ParticipantEvents>(side, std::make_shared<rtc::WatchSender<bool>>(gathered.first));
  events->bind(p);
  rtc::PeerConfig config;
  // Loopback only; port 0 lets the system pick a free port, so several nodes can run side by side.
  config.bind_addrs = {"127.0.0.1:0"};
  config.codecs = sfu_codecs();
  CO_TRY(config.interceptors, rtc::add_standard_interceptors(config.codecs, rtc::Interceptors{}));
  config.handler = events;
  config.inactivity_limit = 60s;
  config.rtcp_interval = 250ms;
  CO_TRY(p->peer, rtc::PeerConnection::create(ex, std::move(config)));
  {
    // drop_sfu_media reaches participants already in the map, and this one is not there yet, so
    // the stored switch is applied here before the handshake begins.
    std::lock_guard lock(side->mu);
    if (side->dropped[p->username]) p->peer->drop_outgoing(true);
  }
  auto applying = p->peer->set_remote_description({rtc::SdpType::kOffer, std::move(offer)});
  CO_TRYV(co_await std::move(applying));
  auto answering = p->peer->create_answer();
  CO_TRY(auto answer, co_await std::move(answering));
  auto setting = p->peer->set_local_description(answer);
  CO_TRYV(co_await std::move(setting));
  // The receiver is passed as a parameter rather than captured: parameters live in the coroutine
  // frame, while the temporary lambda is gone before the coroutine is awaited.
  auto waiting = [](rtc::WatchReceiver<bool> w) -> asio::awaitable<bool> {
    while (!w.borrow_and_update()) {
      auto next = w.changed();
      if (!co_await std::move(next)) co_return false;
    }
    co_return true;
  }(gathered.second);
  (void)co_await with_timeout(std::move(waiting), 5s);
  // Read after the wait so that it can include the gathered candidates. If the 5 seconds run out,
  // the description is returned as it stands then.
  auto local = p->peer->local_description();
  if (!local) co_return fail("no local description");
  co_return local->sdp;
}

Reply join_error(int status, std::string_view error) {
  json body = json::object();
  body["error"] = std::string(error);
  return json_reply(status, body);
}

}  // namespace

// Handles the join request on the calling server thread, which blocks for up to 15 seconds; none
// for a path other than kSfuJoinPath. The side's mutex and the state's mutex are taken in turn,
// not nested.
std::optional<Reply> serve_sfu_join(TestNode::State& state, const Request& req) {
  if (req.path != kSfuJoinPath) return std::nullopt;
  auto side = state.sfu;
  std::chrono::milliseconds stall{0};
  {
    std::lock_guard lock(side->mu);
    // Canned replies come before any check of method, body or token, so such a join does not use
    // up its token. With 2 set, two requests get the canned reply and the third is a real join.
    if (side->join_replies > 0) {
      --side->join_replies;
      Reply r;
      r.status = side->join_reply.status;
      r.body = side->join_reply.body;
      return r;
    }
    stall = side->stall;
    if (side->stopped) return join_error(503, "stopped");
  }
  if (req.method != "POST") return join_error(405, "method_not_allowed");
  auto body = json_object(req);
  if (!body) return join_error(400, "bad_request");
  auto token = get_string(*body, "token");
  const json* offer = body->contains("offer") && (*body)["offer"].is_object() ? &(*body)["offer"] : nullptr;
  auto sdp = offer ? get_string(*offer, "sdp") : std::nullopt;
  if (!token || !sdp) return join_error(400, "bad_request");
  auto p = std::make_shared<Participant>();
  {
    std::lock_guard lock(side->mu);
    auto it = side->tokens.find(*token);
    if (it == side->tokens.end()) return join_error(403, "invalid_token");
    p->room = it->second.first;
    p->user_id = it->second.second;
    // A token works once. It is spent even if the join fails later, so a second request with it
    // gets 403 "invalid_token".
    side->tokens.erase(it);
    if (body->contains("video") && (*body)["video"].is_object()) {
      for (const auto& [mid, kind] : (*body)["video"].items()) {
        if (kind.is_string()) p->video_kinds[mid] = kind.get<std::string>();
      }
    }
  }
  {
    std::lock_guard lock(state.mu);
    auto a = state.accounts.find(p->user_id);
    if (a != state.accounts.end()) p->username = a->second.username;
  }
  {
    // The offer is recorded before the join runs, so offers of failed joins are listed too.
    std::lock_guard lock(side->mu);
    side->join_offers[p->username].push_back(*sdp);
  }
  // The join runs on the SFU's own executor; this server thread waits for its answer.
  std::promise<Result<std::string>> done;
  auto answered = done.get_future();
  asio::co_spawn(side->ex(), answer_join(side, p, *sdp),
                 [&done](std::exception_ptr e, Result<std::string> r) {
                   // An exception becomes an ordinary failed result, answered below with status
                   // 500.
                   if (e) r = fail("the join failed");
                   done.set_value(std::move(r));
                 });
  if (answered.wait_for(15s) != std::future_status::ready) return join_error(504, "join_timeout");
  auto answer = answered.get();
  if (!answer) return join_error(500, answer.error().text());
  std::shared_ptr<Participant> replaced;  // a second join of the same user ends the first
  {
    std::lock_guard lock(side->mu);
    // shut_down may have run while the join was in progress. It could not see this connection,
    // which is not in the map yet, so it is closed here. The executor is used directly because
    // ex() would lock `mu` a second time.
    if (side->stopped) {
      asio::co_spawn(side->executor->workers(), SfuSide::close_all({p}), asio::detached);
      return join_error(503, "stopped");
    }
    if (auto it = side->participants.find(p->user_id); it != side->participants.end()) replaced = it->second;
    // A user who joins again moves to the end: with a and b present, a second join of a gives the
    // order b, a.
    std::erase(side->order, p->user_id);
    side->participants[p->user_id] = p;
    // Stored apart from the participant, so sfu_last_media_from still works after the user has
    // left.
    side->arrivals_of[p->username].push_back(p->peer->media_arrivals());
    side->order.push_back(p->user_id);
  }
  json reply = json::object();
  reply["sdp"] = *answer;
  Reply r = json_reply(200, reply);
  r.head_delay = stall;
  return r;
}

// Serves the TURN configuration and hands out join tokens; none for other routes, and for the TURN
// route too as long as no configuration was set.
std::optional<Reply> route_sfu(TestNode::State& state, const Caller& caller, const Route& route,
                               std::vector<Push>& /*pushes*/) {
  auto side = state.sfu;
  if (route.is("GET", {"voice", "turn_config"})) {
    std::lock_guard lock(side->mu);
    if (!side->turn) return std::nullopt;
    json j = json::object();
    j["stun_urls"] = side->turn->stun_urls;
    j["turn_url"] = side->turn->turn_url;
    j["username"] = side->turn->username;
    j["credential"] = side->turn->credential;
    return json_reply(200, j);
  }
  if (!route.is("POST", {"conversations", "*", "media_token"})) return std::nullopt;
  Conversation* c = state.conversation(route.seg[1]);
  if (c == nullptr) return not_found();
  // Unknown conversation and missing membership are answered before the media server switch is
  // looked at, so these errors are the same whether it is on or off.
  if (!c->has_member(caller.account->id)) return not_member();
  std::lock_guard lock(side->mu);
  if (!side->available) return error_reply(404, "not_found");
  // 16 random bytes from libsodium make the token hard to guess and collisions negligible.
  Bytes raw(16);
  randombytes_buf(raw.data(), raw.size());
  const std::string token = b64(raw);
  // The conversation id doubles as the room name, which is why sfu_participants can look a room up
  // by conversation.
  side->tokens[token] = {c->id, caller.account->id};
  json j = json::object();
  j["token"] = token;
  j["join_path"] = side->join_path;
  return json_reply(200, j);
}

// Affects the handing out of tokens only: a token issued before the switch still joins.
void set_media_server(TestNode& node, bool available) {
  auto side = node.internal_state().sfu;
  std::lock_guard lock(side->mu);
  side->available = available;
}

// Replaces any earlier setting; n = 0 returns to real joins.
void answer_next_joins(TestNode& node, std::size_t n, int status, std::string body) {
  auto side = node.internal_state().sfu;
  std::lock_guard lock(side->mu);
  side->join_replies = n;
  side->join_reply = {status, std::move(body)};
}

// Remembers the switch for later connections of the user and applies it to the current one at
// once.
void drop_sfu_media(TestNode& node, std::string_view username, bool drop) {
  auto side = node.internal_state().sfu;
  std::lock_guard lock(side->mu);
  side->dropped[std::string(username)] = drop;
  for (auto& [id, p] : side->participants) {
    if (p->username == username && p->peer) p->peer->drop_outgoing(drop);
  }
}

// Sets the count rather than adding to it, so 0 ends the loss early.
void lose_sfu_video_packets(TestNode& node, std::string_view username, std::size_t n) {
  auto side = node.internal_state().sfu;
  std::lock_guard lock(side->mu);
  side->lose_video[std::string(username)] = n;
}

// Sums the requests seen on the tracks currently forwarded to this user. A track's count drops out
// when its sender leaves.
std::size_t sfu_key_frame_requests(const TestNode& node, std::string_view username) {
  auto side = node.internal_state().sfu;
  std::lock_guard lock(side->mu);
  std::size_t total = 0;
  for (auto& [id, p] : side->participants) {
    if (p->username != username) continue;
    for (auto& [ssrc, track] : p->forwards) total += track->key_frame_requests();
  }
  return total;
}

// Changes just the path announced with a token; joins are still served at kSfuJoinPath alone.
void set_sfu_join_path(TestNode& node, std::string path) {
  auto side = node.internal_state().sfu;
  std::lock_guard lock(side->mu);
  side->join_path = std::move(path);
}

void serve_turn_config(TestNode& node, wire::TurnConfig config) {
  auto side = node.internal_state().sfu;
  std::lock_guard lock(side->mu);
  side->turn = std::move(config);
}

std::vector<std::string> sfu_join_offers(const TestNode& node, std::string_view username) {
  auto side = node.internal_state().sfu;
  std::lock_guard lock(side->mu);
  auto it = side->join_offers.find(std::string(username));
  return it == side->join_offers.end() ? std::vector<std::string>{} : it->second;
}

// Delays the head of successful join replies, not errors. The value is read when a request
// arrives, so a join already running keeps the old one.
void stall_sfu_answers(TestNode& node, std::chrono::milliseconds delay) {
  auto side = node.internal_state().sfu;
  std::lock_guard lock(side->mu);
  side->stall = delay;
}

std::vector<std::string> sfu_participants(const TestNode& node, std::string_view conversation_id) {
  auto side = node.internal_state().sfu;
  std::lock_guard lock(side->mu);
  std::vector<std::string> out;
  for (auto& p : side->room_of(std::string(conversation_id))) out.push_back(p->username);
  return out;
}

// The newest arrival over all connections the user has had, closed ones included; none if nothing
// has arrived yet.
std::optional<std::chrono::steady_clock::time_point> sfu_last_media_from(const TestNode& node,
                                                                         std::string_view username) {
  auto side = node.internal_state().sfu;
  std::lock_guard lock(side->mu);
  std::optional<std::chrono::steady_clock::time_point> last;
  auto it = side->arrivals_of.find(std::string(username));
  if (it == side->arrivals_of.end()) return last;
  for (const auto& arrivals : it->second) {
    auto at = arrivals.last();
    if (at && (!last || *at > *last)) last = at;
  }
  return last;
}

std::vector<std::string> sfu_signal_messages(const TestNode& node, std::string_view username) {
  auto side = node.internal_state().sfu;
  std::lock_guard lock(side->mu);
  auto it = side->messages.find(std::string(username));
  return it == side->messages.end() ? std::vector<std::string>{} : it->second;
}

// Counts offers that were actually sent over the signal channel; one that failed on the way is not
// included.
std::size_t sfu_offers_sent(const TestNode& node, std::string_view username) {
  auto side = node.internal_state().sfu;
  std::lock_guard lock(side->mu);
  auto it = side->offers.find(std::string(username));
  return it == side->offers.end() ? 0 : it->second;
}

}  // namespace ravik::testnode
