#include "core/rtc/peer.h"

#include <charconv>

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/channel.h"
#include "base/tsan.h"
#include "core/rtc/watch.h"

namespace ravik::rtc {

namespace {

using Strand = asio::strand<asio::any_io_executor>;

void ensure_gst() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Connects a handler whose user data is a heap copy of `data`, freed with the connection.
template <class T>
gulong connect_owned(gpointer instance, const char* signal, GCallback callback, T data) {
  return g_signal_connect_data(
      instance, signal, callback, new T(std::move(data)),
      [](gpointer p, GClosure*) { delete static_cast<T*>(p); }, GConnectFlags(0));
}


// SDP ids of header extensions: one numbering across the kinds, since every section shares one
// transport and an id may name only one extension there.
std::map<std::string, int> extension_ids(const CodecSet& codecs) {
  std::map<std::string, int> ids;
  int next = 1;
  for (MediaKind kind : {MediaKind::kVideo, MediaKind::kAudio}) {
    for (const auto& uri : codecs.header_extensions(kind)) {
      if (!ids.contains(uri)) ids[uri] = next++;
    }
  }
  return ids;
}

// One codec as webrtcbin caps: the codec itself, its fmtp parameters, its feedback and the
// header extensions of its kind.
GstStructure* codec_structure(const CodecSet& codecs, MediaKind kind, const Codec& codec) {
  const std::string subtype = codec.mime_type.substr(codec.mime_type.find('/') + 1);
  std::string name;
  for (char c : subtype) name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  GstStructure* s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING,
                                      kind == MediaKind::kAudio ? "audio" : "video", "encoding-name", G_TYPE_STRING,
                                      name.c_str(), "clock-rate", G_TYPE_INT, static_cast<int>(codec.clock_rate),
                                      "payload", G_TYPE_INT, static_cast<int>(codec.payload_type), nullptr);
  if (codec.channels > 0) {
    gst_structure_set(s, "encoding-params", G_TYPE_STRING, std::to_string(codec.channels).c_str(), nullptr);
  }
  std::stringstream fmtp(codec.fmtp);
  std::string item;
  while (std::getline(fmtp, item, ';')) {
    auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    gst_structure_set(s, item.substr(0, eq).c_str(), G_TYPE_STRING, item.substr(eq + 1).c_str(), nullptr);
  }
  for (const auto& fb : codec.feedback) {
    std::string field = "rtcp-fb-" + fb.type + (fb.parameter.empty() ? "" : "-" + fb.parameter);
    gst_structure_set(s, field.c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  // webrtcbin would add "ccm fir" on its own; the codec set says which feedback there is.
  gst_structure_set(s, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, FALSE, nullptr);
  const auto ids = extension_ids(codecs);
  for (const auto& uri : codecs.header_extensions(kind)) {
    std::string field = "extmap-" + std::to_string(ids.at(uri));
    gst_structure_set(s, field.c_str(), G_TYPE_STRING, uri.c_str(), nullptr);
  }
  return s;
}

// The registered codecs of one kind, or of both when the kind is not known: a section may only
// list codecs of its own kind, or later offers mix them.
GstCaps* codec_caps(const CodecSet& codecs, std::optional<MediaKind> only) {
  GstCaps* caps = gst_caps_new_empty();
  for (MediaKind kind : {MediaKind::kAudio, MediaKind::kVideo}) {
    if (only && *only != kind) continue;
    for (const auto& c : codecs.codecs(kind)) gst_caps_append_structure(caps, codec_structure(codecs, kind, c));
  }
  return caps;
}

struct GstUnref {
  void operator()(gpointer p) const { gst_object_unref(p); }
};

PeerState peer_state_of(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::kNew;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::kConnecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::kConnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::kDisconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::kFailed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::kClosed;
  }
  return PeerState::kNew;
}

std::string_view ice_state_name(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "new";
}

// Turns a promise of the media stack into an awaitable reply; the reply is delivered on the
// awaiting coroutine's executor, never on the thread that answered the promise.
using Reply = std::shared_ptr<GstStructure>;

struct PromiseWait {
  std::move_only_function<void(Reply)> deliver;
};

void on_promise_changed(GstPromise* promise, gpointer data) {
  auto* wait = static_cast<PromiseWait*>(data);
  // Answered on a thread of the media stack, whose locks the sanitizer does not see.
  TsanHandover handover(wait);
  Reply reply;
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
    if (const GstStructure* r = gst_promise_get_reply(promise)) {
      reply = Reply(gst_structure_copy(r), gst_structure_free);
    } else {
      reply = Reply(gst_structure_new_empty("ravik-reply"), gst_structure_free);
    }
  }
  if (wait->deliver) std::exchange(wait->deliver, nullptr)(std::move(reply));
}

template <class Start>
asio::awaitable<Reply> run_promise(Start start) {
  auto init = [start = std::move(start)](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler);
    auto* wait = new PromiseWait{[h = std::move(handler), ex](Reply r) mutable {
      auto back = [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); };
      asio::post(ex, std::move(back));
    }};
    GstPromise* promise = gst_promise_new_with_change_func(
        on_promise_changed, wait, [](gpointer p) {
          auto* w = static_cast<PromiseWait*>(p);
          tsan_acquire(w);  // the last unref may come from the thread that answered
          // A promise dropped unanswered still resumes its waiter, with no reply.
          if (w->deliver) std::exchange(w->deliver, nullptr)(Reply());
          delete w;
        });
    // Out of the coroutine's frame first: once the promise is answered the frame may be freed on
    // another thread while this one is still inside the call.
    auto begin = std::move(start);
    tsan_release(wait);  // the wait goes to the media stack's thread with the promise
    begin(promise);
    gst_promise_unref(promise);
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Reply)>(std::move(init), asio::use_awaitable);
}

std::optional<Error> reply_error(const Reply& reply, std::string_view what) {
  if (!reply) return Error(std::string(what) + ": no answer from the media stack");
  const GValue* v = gst_structure_get_value(reply.get(), "error");
  if (v != nullptr && G_VALUE_HOLDS(v, G_TYPE_ERROR)) {
    auto* err = static_cast<GError*>(g_value_get_boxed(v));
    return Error(std::string(what) + ": " + (err ? err->message : "error"));
  }
  return std::nullopt;
}

std::optional<SessionDescription> description_property(GstElement* webrtc, const char* property) {
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(webrtc, property, &desc, nullptr);
  if (desc == nullptr) return std::nullopt;
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  SessionDescription out{desc->type == GST_WEBRTC_SDP_TYPE_ANSWER ? SdpType::kAnswer : SdpType::kOffer,
                         text ? text : ""};
  g_free(text);
  gst_webrtc_session_description_free(desc);
  return out;
}

// The stream and track id the far side gave a remote stream: those of the section that
// signals its SSRC, else of the section `mid`; the section's media-level msid, else the msid of
// its first SSRC. The SSRC decides because webrtcbin can hand a stream to another section of the
// same payload type.
std::pair<std::string, std::string> msid_of(const std::string& sdp, const std::string& mid,
                                            std::optional<std::uint32_t> ssrc) {
  std::istringstream in(sdp);
  std::string line;
  bool in_section = false;
  bool has_ssrc = false;
  std::string section_msid, ssrc_msid;
  std::string current_mid;
  std::optional<std::string> by_mid;
  const std::string ssrc_prefix = ssrc ? "a=ssrc:" + std::to_string(*ssrc) + " " : "";
  auto finish = [&]() -> std::optional<std::string> {
    if (!in_section) return std::nullopt;
    const std::string msid = !section_msid.empty() ? section_msid : ssrc_msid;
    if (current_mid == mid && !by_mid) by_mid = msid;
    if (has_ssrc) return msid;
    return std::nullopt;
  };
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      if (auto f = finish(); f && !found) found = f;
      in_section = true;
      has_ssrc = false;
      section_msid.clear();
      ssrc_msid.clear();
      current_mid.clear();
    } else if (line.starts_with("a=mid:")) {
      current_mid = line.substr(6);
    } else if (line.starts_with("a=msid:")) {
      section_msid = line.substr(7);
    } else if (line.starts_with("a=ssrc:")) {
      if (ssrc && line.starts_with(ssrc_prefix)) has_ssrc = true;
      auto at = line.find(" msid:");
      if (at != std::string::npos && ssrc_msid.empty()) ssrc_msid = line.substr(at + 6);
    }
  }
  if (auto f = finish(); f && !found) found = f;
  std::string msid = found ? *found : by_mid.value_or("");
  auto space = msid.find(' ');
  if (space == std::string::npos) return {msid, ""};
  return {msid.substr(0, space), msid.substr(space + 1)};
}

}  // namespace

std::vector<CandidateError> candidate_errors(std::string_view sdp, const std::vector<IceServer>& servers,
                                             const std::optional<std::string>& stun_given) {
  std::string host_address;
  std::uint16_t host_port = 0;
  bool reflexive = false, relayed = false;
  while (!sdp.empty()) {
    const auto eol = sdp.find('\n');
    std::string_view line = sdp.substr(0, eol);
    sdp.remove_prefix(eol == std::string_view::npos ? sdp.size() : eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("a=candidate:")) continue;
    // foundation component transport priority address port "typ" type ...
    std::vector<std::string_view> fields;
    for (std::string_view rest = line; !rest.empty();) {
      const auto space = rest.find(' ');
      fields.push_back(rest.substr(0, space));
      rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
    }
    if (fields.size() < 8 || fields[6] != "typ") continue;
    if (fields[7] == "srflx") reflexive = true;
    if (fields[7] == "relay") relayed = true;
    if (fields[7] == "host" && host_address.empty()) {
      host_address = std::string(fields[4]);
      unsigned port = 0;
      std::from_chars(fields[5].data(), fields[5].data() + fields[5].size(), port);
      host_port = static_cast<std::uint16_t>(port <= 65535 ? port : 0);
    }
  }
  std::vector<CandidateError> out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if ((url.starts_with("turn:") || url.starts_with("turns:")) && !relayed) {
        out.push_back({host_address, host_port, url, 701, "no relayed candidate from this server"});
      }
    }
  }
  if (stun_given && !reflexive) {
    out.insert(out.begin(), {host_address, host_port, *stun_given, 701, "no server-reflexive candidate from this server"});
  }
  return out;
}


std::string_view peer_state_name(PeerState state) {
  switch (state) {
    case PeerState::kNew: return "new";
    case PeerState::kConnecting: return "connecting";
    case PeerState::kConnected: return "connected";
    case PeerState::kDisconnected: return "disconnected";
    case PeerState::kFailed: return "failed";
    case PeerState::kClosed: return "closed";
  }
  return "new";
}

// ---- Data channels ----

struct DataChannel::Impl {
  std::string label;
  GstWebRTCDataChannel* channel = nullptr;
  GstElement* webrtc = nullptr;  // owning connection's element, to find the channel's encoder pad
  std::mutex mu;
  std::optional<Sender<std::string>> tx;  // reset when the channel closes
  std::optional<Receiver<std::string>> rx;
  std::optional<WatchSender<int>> state_tx;  // 0 connecting, 1 open, 2 closed
  std::optional<WatchReceiver<int>> state_rx;

  ~Impl() {
    if (channel != nullptr) {
      g_signal_handlers_disconnect_matched(channel, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
      tsan_acquire(this);  // what the signals did on the stack's threads
      gst_object_unref(channel);
    }
    if (webrtc != nullptr) gst_object_unref(webrtc);
  }

  void set_state(int s) {
    std::lock_guard lock(mu);
    if (state_tx) state_tx->send(s);
    if (s == 2) tx.reset();
  }

  // The encoder's input pad of this channel's stream, and the pad feeding it; null when the
  // stack has none (not connected yet).
  GstPad* feeding_pad() const {
    gint id = -1;
    g_object_get(channel, "id", &id, nullptr);
    if (id < 0 || webrtc == nullptr) return nullptr;
    GstElement* encoder = nullptr;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    while (encoder == nullptr && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      if (factory != nullptr && g_strcmp0(GST_OBJECT_NAME(factory), "sctpenc") == 0) {
        encoder = GST_ELEMENT(gst_object_ref(element));
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    if (encoder == nullptr) return nullptr;
    const std::string name = "sink_" + std::to_string(id);
    GstPad* sink = gst_element_get_static_pad(encoder, name.c_str());
    gst_object_unref(encoder);
    if (sink == nullptr) return nullptr;
    GstPad* feeding = gst_pad_get_peer(sink);
    gst_object_unref(sink);
    return feeding;
  }

  // Waits, until `deadline` at most, for the channel's queue to empty and its last push into
  // the encoder to return: the queue counts a message gone just before that push.
  asio::awaitable<void> wait_sent(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      guint64 buffered = 0;
      g_object_get(channel, "buffered-amount", &buffered, nullptr);
      if (buffered == 0) break;
      if (std::chrono::steady_clock::now() >= deadline) co_return;
      co_await sleep_for(std::chrono::milliseconds(5));
    }
    GstPad* pad = feeding_pad();
    if (pad == nullptr) co_return;
    auto idle = make_channel<bool>();
    auto* sender = new Sender<bool>(std::move(idle.first));
    tsan_release(sender);  // the probe runs on a streaming thread
    // The idle probe runs once no push is under way on the pad (at once if none is); freeing
    // the sender when the pad goes away also ends the wait.
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_IDLE,
        +[](GstPad*, GstPadProbeInfo*, gpointer d) -> GstPadProbeReturn {
          TsanHandover handover(d);  // a streaming thread of the stack
          static_cast<Sender<bool>*>(d)->send(true);
          return GST_PAD_PROBE_REMOVE;
        },
        sender, +[](gpointer d) {
          tsan_acquire(d);  // freed where the pad goes, after the probe's thread used it
          delete static_cast<Sender<bool>*>(d);
        });
    gst_object_unref(pad);
    const Duration left = std::max<Duration>(deadline - std::chrono::steady_clock::now(), Duration::zero());
    auto waiting = with_timeout(idle.second.recv(), left);
    (void)co_await std::move(waiting);
  }

  static std::shared_ptr<Impl> attach(GstWebRTCDataChannel* ch, GstElement* webrtc) {
    auto impl = std::make_shared<Impl>();
    impl->webrtc = GST_ELEMENT(gst_object_ref(webrtc));
    gchar* label = nullptr;
    g_object_get(ch, "label", &label, nullptr);
    impl->label = label ? label : "";
    g_free(label);
    impl->channel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch));
    auto channel = make_channel<std::string>();
    impl->tx.emplace(std::move(channel.first));
    impl->rx.emplace(std::move(channel.second));
    auto watch = make_watch<int>(0);
    impl->state_tx.emplace(std::move(watch.first));
    impl->state_rx.emplace(std::move(watch.second));
    GstWebRTCDataChannelState state{};
    g_object_get(ch, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) impl->set_state(1);
    // The signals only hand over to the channel's queue and watch; both wake their waiters on
    // the waiters' own executors. They come on the stack's threads, hence the sanitizer's edges.
    tsan_release(impl.get());
    g_signal_connect(ch, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                       TsanHandover handover(d);  // a streaming thread of the stack
                       static_cast<Impl*>(d)->set_state(1);
                     }),
                     impl.get());
    g_signal_connect(ch, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                       TsanHandover handover(d);  // a streaming thread of the stack
                       static_cast<Impl*>(d)->set_state(2);
                     }),
                     impl.get());
    g_signal_connect(ch, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* text, gpointer d) {
                       TsanHandover handover(d);  // a streaming thread of the stack
                       auto* self = static_cast<Impl*>(d);
                       std::lock_guard lock(self->mu);
                       if (self->tx && text != nullptr) self->tx->send(text);
                     }),
                     impl.get());
    g_signal_connect(ch, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* data, gpointer d) {
                       TsanHandover handover(d);  // a streaming thread of the stack
                       auto* self = static_cast<Impl*>(d);
                       gsize size = 0;
                       const auto* bytes = static_cast<const char*>(data ? g_bytes_get_data(data, &size) : nullptr);
                       std::lock_guard lock(self->mu);
                       if (self->tx && bytes != nullptr) self->tx->send(std::string(bytes, size));
                     }),
                     impl.get());
    return impl;
  }
};

DataChannel::~DataChannel() = default;
const std::string& DataChannel::label() const { return impl_->label; }
bool DataChannel::is_open() const { return impl_->state_rx->current() == 1; }

AsyncResult<void> DataChannel::wait_open(Duration limit) {
  auto impl = impl_;
  auto waiting = [](std::shared_ptr<Impl> impl) -> asio::awaitable<bool> {
    WatchReceiver<int> rx(*impl->state_rx);
    for (;;) {
      int s = rx.borrow_and_update();
      if (s == 1) co_return true;
      if (s == 2) co_return false;
      auto next = rx.changed();
      if (!co_await std::move(next)) co_return false;
    }
  }(impl);
  auto bounded = with_timeout(std::move(waiting), limit);
  auto opened = co_await std::move(bounded);
  if (!opened) co_return fail(opened.error());
  if (!*opened) co_return fail("data channel " + impl->label + " closed");
  co_return Result<void>{};
}

AsyncResult<void> DataChannel::send_text(std::string text) {
  GstWebRTCDataChannelState state{};
  g_object_get(impl_->channel, "ready-state", &state, nullptr);
  if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) co_return fail("data channel " + impl_->label + " is not open");
  GError* error = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(impl_->channel, text.c_str(), &error)) {
    std::string message = error ? error->message : "data channel send failed";
    g_clear_error(&error);
    co_return fail(message);
  }
  co_return Result<void>{};
}

asio::awaitable<std::optional<std::string>> DataChannel::recv() {
  auto impl = impl_;
  auto next = impl->rx->recv();
  co_return co_await std::move(next);
}

asio::awaitable<void> DataChannel::flush(Duration limit) {
  auto impl = impl_;
  auto flushing = impl->wait_sent(std::chrono::steady_clock::now() + limit);
  co_await std::move(flushing);
}

asio::awaitable<void> DataChannel::close(Duration limit) {
  auto impl = impl_;
  GstWebRTCDataChannelState state{};
  g_object_get(impl->channel, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) co_return;
  // The stack's close unlinks the channel from the SCTP encoder at once, dropping a message
  // still on its way there (a leave said just before hanging up); let what was sent pass first.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto flushing = impl->wait_sent(deadline);
  co_await std::move(flushing);
  gst_webrtc_data_channel_close(impl->channel);
  auto waiting = [](std::shared_ptr<Impl> impl) -> asio::awaitable<bool> {
    WatchReceiver<int> rx(*impl->state_rx);
    while (rx.borrow_and_update() != 2) {
      auto next = rx.changed();
      if (!co_await std::move(next)) co_return false;
    }
    co_return true;
  }(impl);
  auto bounded = with_timeout(std::move(waiting), limit);
  (void)co_await std::move(bounded);
}

// ---- Sample tracks ----

struct SampleTrack::Impl {
  TrackInit init;
  GstElement* appsrc = nullptr;
  Packetizer packetizer;
  std::mutex packetizer_mu;
  SendHistory history;
  std::atomic<std::uint64_t> key_frame_requests{0};
  std::atomic<std::uint64_t> retransmitted{0};
  std::atomic<std::uint64_t> congestion_reports{0};
  std::mutex handler_mu;
  std::function<void()> key_frame_handler;
  std::optional<Strand> strand;

  std::optional<std::uint8_t> transport_sequence_id;

  Impl(TrackInit i, std::size_t history_size)
      : init(std::move(i)),
        packetizer(init.kind == MediaKind::kAudio ? RtpCodec::kOpus : RtpCodec::kVp8, init.codec.payload_type,
                   init.ssrc),
        history(history_size == 0 ? 1 : history_size) {}
  ~Impl() {
    tsan_acquire(this);  // the upstream probe's last run, on a streaming thread
    if (appsrc != nullptr) gst_object_unref(appsrc);
  }

  Result<void> push(Bytes wire, std::uint16_t sequence) {
    GstBuffer* buffer = gst_buffer_new_memdup(wire.data(), wire.size());
    history.remember(sequence, std::move(wire));
    if (gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer) != GST_FLOW_OK) {
      return fail("track " + init.track_id + " is not running");
    }
    return {};
  }

  // A packet the far side asked for again, from the history.
  void resend(std::uint16_t sequence) {
    if (auto packet = history.find(sequence)) {
      GstBuffer* buffer = gst_buffer_new_memdup(packet->data(), packet->size());
      gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
      ++retransmitted;
    }
  }

  // Upstream events on the track's source: retransmission requests (answered from the
  // history) and key-frame requests (handed to the strand).
  static GstPadProbeReturn on_upstream(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    TsanHandover handover(self);  // a streaming thread of the stack
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    const GstStructure* s = gst_event_get_structure(event);
    if (s == nullptr) return GST_PAD_PROBE_OK;
    if (gst_structure_has_name(s, "GstRTPRetransmissionRequest")) {
      guint seqnum = 0;
      gst_structure_get_uint(s, "seqnum", &seqnum);
      self->resend(static_cast<std::uint16_t>(seqnum));
      return GST_PAD_PROBE_DROP;
    }
    // The session hands every transport-wide feedback report to all its senders.
    if (gst_structure_has_name(s, "RTPTWCCPackets")) {
      ++self->congestion_reports;
      return GST_PAD_PROBE_OK;
    }
    if (gst_structure_has_name(s, "GstForceKeyUnit")) {
      ++self->key_frame_requests;
      std::function<void()> handler;
      {
        std::lock_guard lock(self->handler_mu);
        handler = self->key_frame_handler;
      }
      if (handler && self->strand) asio::post(*self->strand, std::move(handler));
      return GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
  }
};

SampleTrack::~SampleTrack() = default;
const TrackInit& SampleTrack::init() const { return impl_->init; }
RtpSendParameters SampleTrack::parameters() const { return {{impl_->init.codec}}; }

Result<void> SampleTrack::write_sample(ByteView frame, std::chrono::microseconds duration) {
  std::lock_guard lock(impl_->packetizer_mu);
  for (auto& p : impl_->packetizer.packetize(frame, static_cast<std::uint32_t>(duration.count()))) {
    TRY(impl_->push(rtc::write_rtp(p, impl_->transport_sequence_id), p.sequence));
  }
  return {};
}

Result<void> SampleTrack::write_rtp(const RtpPacket& packet) {
  return impl_->push(rtc::write_rtp(packet, impl_->transport_sequence_id), packet.sequence);
}

void SampleTrack::set_key_frame_handler(std::function<void()> handler) {
  std::lock_guard lock(impl_->handler_mu);
  impl_->key_frame_handler = std::move(handler);
}
std::uint64_t SampleTrack::key_frame_requests() const { return impl_->key_frame_requests.load(); }
std::uint64_t SampleTrack::retransmitted() const { return impl_->retransmitted.load(); }
std::uint64_t SampleTrack::congestion_reports() const { return impl_->congestion_reports.load(); }

// ---- Remote tracks ----

struct RemoteTrack::Impl {
  MediaKind kind = MediaKind::kAudio;
  std::string stream_id;
  std::string track_id;
  std::string mid;
  GstElement* appsink = nullptr;
  std::size_t queue_limit = 512;
  std::mutex mu;
  std::optional<Sender<RtpPacket>> tx;
  std::optional<Receiver<RtpPacket>> rx;
  std::atomic<bool> fell_behind{false};
  std::atomic<std::uint64_t> fell_behind_count{0};

  ~Impl() {
    tsan_acquire(this);  // the sink's callbacks ran on a streaming thread
    if (appsink != nullptr) gst_object_unref(appsink);
  }
  void end() {
    std::lock_guard lock(mu);
    tx.reset();
  }

  // `data` is the sink's own share of the track.
  static GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<std::shared_ptr<Impl>*>(data)->get();
    TsanHandover handover(self);  // a streaming thread of the stack
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_EOS;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      auto packet = parse_rtp(ByteView(map.data, map.size));
      gst_buffer_unmap(buffer, &map);
      std::lock_guard lock(self->mu);
      if (packet && self->tx) {
        // Only this callback adds to the queue, so it cannot grow past the limit between the
        // look and the send.
        if (self->rx->size() >= self->queue_limit) {
          (void)self->rx->drain();
          self->fell_behind_count.fetch_add(1);
          self->fell_behind.store(true);
        }
        self->tx->send(std::move(*packet));
      }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }
};

RemoteTrack::~RemoteTrack() = default;
MediaKind RemoteTrack::kind() const { return impl_->kind; }
const std::string& RemoteTrack::stream_id() const { return impl_->stream_id; }
const std::string& RemoteTrack::track_id() const { return impl_->track_id; }
const std::string& RemoteTrack::mid() const { return impl_->mid; }

asio::awaitable<std::optional<RtpPacket>> RemoteTrack::read_rtp() {
  auto impl = impl_;
  auto next = impl->rx->recv();
  co_return co_await std::move(next);
}

std::size_t RemoteTrack::queued() const { return impl_->rx->size(); }
bool RemoteTrack::take_fell_behind() { return impl_->fell_behind.exchange(false); }
std::uint64_t RemoteTrack::fell_behind_count() const { return impl_->fell_behind_count.load(); }

Result<void> RemoteTrack::request_key_frame() {
  GstPad* pad = impl_->appsink != nullptr ? gst_element_get_static_pad(impl_->appsink, "sink") : nullptr;
  if (pad == nullptr) return fail("the track has no sink to send the request from");
  GstStructure* s = gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, "count", G_TYPE_UINT,
                                      0u, "running-time", G_TYPE_UINT64, GST_CLOCK_TIME_NONE, nullptr);
  // Pushed from the sink pad, the event travels upstream to the session, which sends the PLI.
  const gboolean taken = gst_pad_push_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
  gst_object_unref(pad);
  if (!taken) return fail("the media stack did not take the key-frame request");
  return {};
}

// ---- The connection ----

namespace {

// Packets of one stream lost on their first way out, for tests of the retransmission path.
// SRTP leaves the RTP header in the clear, so the wire bytes still name stream and sequence.
class OutgoingLoss {
 public:
  void set(std::uint32_t ssrc, std::uint16_t every) {
    std::lock_guard lock(mu_);
    ssrc_ = ssrc;
    every_ = every;
    lost_.clear();
  }

  bool active() {
    std::lock_guard lock(mu_);
    return every_ != 0;
  }

  // True when this buffer is the first sending of a packet to be lost.
  bool take(GstBuffer* buffer) {
    std::lock_guard lock(mu_);
    if (every_ == 0) return false;
    guint8 head[12];
    if (gst_buffer_extract(buffer, 0, head, sizeof head) != sizeof head) return false;
    // RTP version 2, and not RTCP (packet types 192..223 where RTP keeps its payload type).
    if ((head[0] & 0xC0) != 0x80 || (head[1] >= 192 && head[1] <= 223)) return false;
    const std::uint16_t sequence = static_cast<std::uint16_t>(head[2] << 8 | head[3]);
    const std::uint32_t ssrc = std::uint32_t{head[8]} << 24 | std::uint32_t{head[9]} << 16 |
                               std::uint32_t{head[10]} << 8 | head[11];
    if (ssrc != ssrc_ || sequence % every_ != 0) return false;
    return lost_.insert(sequence).second;
  }

 private:
  std::mutex mu_;
  std::uint32_t ssrc_ = 0;
  std::uint16_t every_ = 0;
  std::set<std::uint16_t> lost_;
};

}  // namespace

struct PeerConnection::Impl : std::enable_shared_from_this<Impl> {
  Strand strand;
  PeerConfig config;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::atomic<std::int64_t> last_receive_ns{0};
  std::shared_ptr<std::atomic<std::int64_t>> last_media_ns = std::make_shared<std::atomic<std::int64_t>>(0);
  std::atomic<bool> drop_outgoing{false};
  OutgoingLoss loss;

  std::atomic<bool> closed{false};
  std::atomic<PeerState> state{PeerState::kNew};
  bool watchdog_started = false;  // on the strand
  std::mutex mu;
  Task watchdog_task;  // under mu
  std::vector<std::shared_ptr<SampleTrack::Impl>> tracks;
  std::vector<std::shared_ptr<RemoteTrack::Impl>> remote;
  std::vector<std::shared_ptr<DataChannel::Impl>> channels;
  int next_src = 0;

  Impl(asio::any_io_executor ex, PeerConfig c) : strand(asio::make_strand(ex)), config(std::move(c)) {}

  ~Impl() { shut_down(); }

  void shut_down() {
    if (pipeline == nullptr) return;
    g_signal_handlers_disconnect_matched(pipeline, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    // The streaming threads have stopped; what their callbacks did happened before this.
    tsan_acquire(this);
    std::vector<std::shared_ptr<RemoteTrack::Impl>> ended;
    {
      std::lock_guard lock(mu);
      // A closed connection leaves no timer behind to keep its executor busy.
      watchdog_task.cancel();
      ended = remote;
      for (auto& ch : channels) ch->set_state(2);
    }
    for (auto& r : ended) {
      r->end();
      // The sink's callbacks own a share of the track and the track a share of the sink: drop
      // the callbacks, or neither is ever freed.
      if (r->appsink != nullptr) {
        GstAppSinkCallbacks none{};
        gst_app_sink_set_callbacks(GST_APP_SINK(r->appsink), &none, nullptr, nullptr);
      }
    }
    gst_object_unref(pipeline);
    pipeline = nullptr;
    webrtc = nullptr;
  }

  // Hands a reaction to the strand; the connection may be gone by the time it runs.
  template <class F>
  void post(F f) {
    std::weak_ptr<Impl> weak = weak_from_this();
    asio::post(strand, [weak, f = std::move(f)]() mutable {
      if (auto self = weak.lock()) f(*self);
    });
  }

  EventHandler* handler() { return config.handler.get(); }

  void report_state(PeerState s) {
    if (closed.load() && s != PeerState::kClosed) return;
    state.store(s);
    if (s == PeerState::kConnected && !watchdog_started) {
      watchdog_started = true;
      std::lock_guard lock(mu);
      if (pipeline != nullptr) watchdog_task = spawn_task(strand, watchdog(weak_from_this(), config.inactivity_limit));
    }
    if (auto* h = handler()) h->on_connection_state(s);
  }

  // The connection state of the stack does not turn failed when the far side just goes quiet.
  static asio::awaitable<void> watchdog(std::weak_ptr<Impl> weak, Duration limit) {
    const auto step = std::max<Duration>(limit / 4, std::chrono::milliseconds(5));
    for (;;) {
      co_await sleep_for(step);
      auto self = weak.lock();
      if (!self || self->closed.load()) co_return;
      // Armed by the first media packet: before it, silence is only a call without media yet.
      if (self->last_receive_ns.load() == 0) continue;
      const auto quiet = std::chrono::nanoseconds(now_ns() - self->last_receive_ns.load());
      if (quiet > limit) {
        const PeerState s = self->state.load();
        if (s == PeerState::kFailed || s == PeerState::kClosed) co_return;
        self->report_state(PeerState::kFailed);
        co_return;
      }
    }
  }

  // ---- Element hooks: set-up of the elements webrtcbin makes inside itself ----
  static void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    TsanHandover handover(self);  // a streaming thread of the stack
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory == nullptr) return;
    const std::string name = GST_OBJECT_NAME(factory);
    if (name == "srtpenc") {
      // A NACK answer repeats a packet; without this srtpenc takes it for a replay and the
      // stream stops.
      g_object_set(element, "allow-repeat-tx", TRUE, nullptr);
    } else if (name == "nicesrc") {
      GstPad* pad = gst_element_get_static_pad(element, "src");
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER,
                        +[](GstPad*, GstPadProbeInfo* info, gpointer d) {
                          TsanHandover handover(d);  // a streaming thread of the stack
                          // Only RTP and RTCP (first byte 128..191) show that the far side's
                          // media session lives; DTLS and SCTP come once or rarely.
                          GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
                          guint8 head[2] = {0, 0};
                          if (buffer != nullptr && gst_buffer_extract(buffer, 0, head, 2) == 2 && head[0] >= 128 &&
                              head[0] <= 191) {
                            auto* me = static_cast<Impl*>(d);
                            const std::int64_t now = now_ns();
                            me->last_receive_ns.store(now);
                            // RTCP's packet types (200..206) lie below the dynamic RTP range
                            // once the marker bit is masked.
                            if ((head[1] & 0x7F) >= 96) me->last_media_ns->store(now);
                          }
                          return GST_PAD_PROBE_OK;
                        },
                        self, nullptr);
      gst_object_unref(pad);
    } else if (name == "nicesink") {
      GstPad* pad = gst_element_get_static_pad(element, "sink");
      gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        +[](GstPad*, GstPadProbeInfo* info, gpointer d) {
                          auto* me = static_cast<Impl*>(d);
                          TsanHandover handover(me);  // a streaming thread of the stack
                          if (me->drop_outgoing.load()) return GST_PAD_PROBE_DROP;
                          if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
                            return me->loss.take(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP
                                                                                  : GST_PAD_PROBE_OK;
                          }
                          if (!me->loss.active()) return GST_PAD_PROBE_OK;
                          // Tests only: take the lost packets out of a writable copy of the list.
                          GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
                          gst_buffer_list_foreach(
                              list,
                              +[](GstBuffer** buffer, guint, gpointer m) -> gboolean {
                                if (static_cast<Impl*>(m)->loss.take(*buffer)) gst_buffer_replace(buffer, nullptr);
                                return TRUE;
                              },
                              me);
                          GST_PAD_PROBE_INFO_DATA(info) = list;
                          return GST_PAD_PROBE_OK;
                        },
                        self, nullptr);
      gst_object_unref(pad);
    } else if (name == "rtpsession") {
      // No probation for a new sender: SRTP already vouches for each packet, and a packet that
      // probation drops (one out of order among the first) never comes again, since srtpdec
      // has seen it and takes every resend for a replay.
      g_object_set(element, "probation", 0u, nullptr);
      // Feedback (NACK, PLI, congestion reports) must not wait on a starved RTCP budget.
      g_object_set(element, "rtcp-rr-bandwidth", 100000, "rtcp-rs-bandwidth", 100000, "rtcp-min-interval",
                   static_cast<guint64>(std::chrono::nanoseconds(self->config.rtcp_interval).count()), nullptr);
      if (self->config.interceptors.twcc &&
          g_object_class_find_property(G_OBJECT_GET_CLASS(element), "twcc-feedback-interval") != nullptr) {
        g_object_set(element, "twcc-feedback-interval",
                     static_cast<guint64>(std::chrono::nanoseconds(self->config.interceptors.twcc_interval).count()),
                     nullptr);
      }
    } else if (name == "rtpulpfecdec") {
      // We offer no forward error correction, so this decoder has nothing to recover; left
      // active, it renumbers the packets after a loss, and the gap that tells the video
      // receiver a frame is missing (and a key frame is needed) disappears.
      g_object_set(element, "passthrough", TRUE, nullptr);
    } else if (name == "rtpbin") {
      self->hook_rtpbin(element);
    } else if (name == "rtprtxsend") {
      // The stack puts its own retransmitter on the send path, which swallows every request
      // when no retransmission stream was negotiated; the requests are ours to answer.
      GstPad* pad = gst_element_get_static_pad(element, "src");
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &Impl::on_retransmission_request, self, nullptr);
      gst_object_unref(pad);
    }
  }

  static GstPadProbeReturn on_retransmission_request(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    TsanHandover handover(self);  // a streaming thread of the stack
    const GstStructure* s = gst_event_get_structure(GST_PAD_PROBE_INFO_EVENT(info));
    if (s == nullptr || !gst_structure_has_name(s, "GstRTPRetransmissionRequest")) return GST_PAD_PROBE_OK;
    guint seqnum = 0;
    guint ssrc = 0;
    gst_structure_get_uint(s, "seqnum", &seqnum);
    gst_structure_get_uint(s, "ssrc", &ssrc);
    std::shared_ptr<SampleTrack::Impl> track;
    {
      std::lock_guard lock(self->mu);
      for (auto& t : self->tracks) {
        if (t->init.ssrc == ssrc) track = t;
      }
    }
    if (track) track->resend(static_cast<std::uint16_t>(seqnum));
    return GST_PAD_PROBE_DROP;
  }

  // NACKs come from the jitterbuffers; the stack's own handler runs first, ours decides.
  void hook_rtpbin(GstElement* element) {
    {
      g_signal_connect(element, "new-jitterbuffer",
                       G_CALLBACK(+[](GstElement*, GstElement* jb, guint, guint, gpointer d) {
                         auto* self = static_cast<Impl*>(d);
                         TsanHandover handover(self);  // a streaming thread of the stack
                         g_object_set(jb, "latency", static_cast<guint>(self->config.jitter_latency.count()),
                                      "do-retransmission", self->config.interceptors.nack ? TRUE : FALSE, nullptr);
                       }),
                       this);
    }
  }

  static void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    TsanHandover handover(self);  // a streaming thread of the stack
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto track = std::make_shared<RemoteTrack::Impl>();
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(pad, "transceiver", &trans, nullptr);
    if (trans != nullptr) {
      gchar* mid = nullptr;
      GstWebRTCKind kind{};
      g_object_get(trans, "mid", &mid, "kind", &kind, nullptr);
      track->mid = mid ? mid : "";
      track->kind = kind == GST_WEBRTC_KIND_VIDEO ? MediaKind::kVideo : MediaKind::kAudio;
      g_free(mid);
      gst_object_unref(trans);
    }
    std::optional<std::uint32_t> ssrc;
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      const GstStructure* st = gst_caps_get_structure(caps, 0);
      const gchar* media = gst_structure_get_string(st, "media");
      if (media != nullptr) track->kind = std::string_view(media) == "video" ? MediaKind::kVideo : MediaKind::kAudio;
      guint value = 0;
      if (gst_structure_get_uint(st, "ssrc", &value)) ssrc = value;
      gst_caps_unref(caps);
    }
    track->queue_limit = std::max<std::size_t>(self->config.remote_queue_limit, 1);
    auto channel = make_channel<RtpPacket>();
    track->tx.emplace(std::move(channel.first));
    track->rx.emplace(std::move(channel.second));
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    // The callback takes each sample at once; the sink's own queue is bounded all the same.
    g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 64u, "drop", TRUE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.eos = +[](GstAppSink*, gpointer d) {
      auto* track = static_cast<std::shared_ptr<RemoteTrack::Impl>*>(d)->get();
      TsanHandover handover(track);  // a streaming thread of the stack
      track->end();
    };
    callbacks.new_sample = &RemoteTrack::Impl::on_sample;
    // The callbacks keep the track's state alive for as long as the sink may call them.
    tsan_release(track.get());  // they run on another streaming thread
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new std::shared_ptr<RemoteTrack::Impl>(track),
                               [](gpointer p) {
                                 auto* share = static_cast<std::shared_ptr<RemoteTrack::Impl>*>(p);
                                 tsan_acquire(share->get());  // after the callbacks' last run
                                 delete share;
                               });
    track->appsink = GST_ELEMENT(gst_object_ref(sink));
    gst_bin_add(GST_BIN(self->pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
    {
      std::lock_guard lock(self->mu);
      self->remote.push_back(track);
    }
    self->post([track, ssrc](Impl& me) {
      if (auto remote = description_property(me.webrtc, "remote-description")) {
        auto [stream, id] = msid_of(remote->sdp, track->mid, ssrc);
        track->stream_id = stream;
        track->track_id = id;
      }
      if (auto* h = me.handler()) h->on_track(std::make_shared<RemoteTrack>(track));
    });
  }

  static void on_new_transceiver(GstElement*, GstWebRTCRTPTransceiver* trans, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    TsanHandover handover(self);  // a streaming thread of the stack
    GstCaps* prefs = nullptr;
    g_object_get(trans, "codec-preferences", &prefs, nullptr);
    if (prefs != nullptr) {
      gst_caps_unref(prefs);
      return;  // one of our own tracks
    }
    // A section the far side offered: answer it with our codec set, extensions included, or
    // the answer loses them.
    GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
    g_object_get(trans, "kind", &kind, nullptr);
    std::optional<MediaKind> only;
    if (kind == GST_WEBRTC_KIND_AUDIO) only = MediaKind::kAudio;
    if (kind == GST_WEBRTC_KIND_VIDEO) only = MediaKind::kVideo;
    GstCaps* caps = codec_caps(self->config.codecs, only);
    g_object_set(trans, "codec-preferences", caps, nullptr);
    gst_caps_unref(caps);
  }

  static void on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    TsanHandover handover(self);  // a streaming thread of the stack
    auto impl = DataChannel::Impl::attach(ch, self->webrtc);
    {
      std::lock_guard lock(self->mu);
      self->channels.push_back(impl);
    }
    self->post([impl](Impl& me) {
      if (auto* h = me.handler()) h->on_data_channel(std::make_shared<DataChannel>(impl));
    });
  }

  static void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    TsanHandover handover(data);  // a streaming thread of the stack
    GstWebRTCPeerConnectionState s{};
    g_object_get(webrtc, "connection-state", &s, nullptr);
    static_cast<Impl*>(data)->post([s](Impl& me) { me.report_state(peer_state_of(s)); });
  }

  static void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    TsanHandover handover(data);  // a streaming thread of the stack
    GstWebRTCICEGatheringState s{};
    g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
    static_cast<Impl*>(data)->post([s](Impl& me) {
      auto* h = me.handler();
      if (h == nullptr) return;
      if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE && !me.config.ice_servers.empty() && me.webrtc != nullptr) {
        if (auto local = description_property(me.webrtc, "local-description")) {
          const StunChoice given = choose_stun_server(me.config.ice_servers, me.config.bind_addrs);
          for (const auto& error : candidate_errors(local->sdp, me.config.ice_servers, given.server)) {
            h->on_candidate_error(error);
          }
        }
      }
      h->on_gathering_state(s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE ? GatheringState::kComplete
                            : s == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING ? GatheringState::kGathering
                                                                             : GatheringState::kNew);
    });
  }

  static void on_ice_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    TsanHandover handover(data);  // a streaming thread of the stack
    GstWebRTCICEConnectionState s{};
    g_object_get(webrtc, "ice-connection-state", &s, nullptr);
    static_cast<Impl*>(data)->post([s](Impl& me) {
      if (auto* h = me.handler()) h->on_ice_state(ice_state_name(s));
    });
  }

  Result<void> setup_ice() {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice == nullptr) return fail("the WebRTC stack has no ICE agent");
    NiceAgent* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    gst_object_unref(ice);
    if (agent == nullptr) return fail("the WebRTC stack has no ICE agent");
    g_object_set(agent, "ice-tcp", FALSE, "keepalive-conncheck", TRUE, nullptr);
    for (const auto& text : config.bind_addrs) {
      const std::string host = text.substr(0, text.rfind(':'));
      NiceAddress address;
      nice_address_init(&address);
      if (!nice_address_set_from_string(&address, host.c_str())) {
        g_object_unref(agent);
        return fail("bind address " + text + " is not an IP address");
      }
      nice_agent_add_local_address(agent, &address);
    }
    g_object_unref(agent);
    const StunChoice stun = choose_stun_server(config.ice_servers, config.bind_addrs);
    if (stun.server) {
      const std::string server = "stun://" + stun.server->substr(5);
      g_object_set(webrtc, "stun-server", server.c_str(), nullptr);
    }
    for (const auto& left : stun.left_out) {
      if (left.other_family) {
        std::fprintf(stderr, "[ice] STUN-сервер %s не подходит семейству локальных адресов — пропущен\n",
                     left.url.c_str());
      } else {
        std::fprintf(stderr, "[ice] STUN-сервер %s не передан: стек принимает только один, взят %s\n",
                     left.url.c_str(), stun.server->c_str());
      }
    }
    for (const auto& server : config.ice_servers) {
      for (const auto& url : server.urls) {
        if (url.starts_with("turn:") || url.starts_with("turns:")) {
          const auto colon = url.find(':');
          gchar* user = g_uri_escape_string(server.username.c_str(), nullptr, FALSE);
          gchar* pass = g_uri_escape_string(server.credential.c_str(), nullptr, FALSE);
          std::string turn = url.substr(0, colon) + "://" + user + ":" + pass + "@" + url.substr(colon + 1);
          g_free(user);
          g_free(pass);
          gboolean added = FALSE;
          g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
          if (!added) std::fprintf(stderr, "[ice] TURN-сервер не принят: %s\n", url.c_str());
        }
      }
    }
    return {};
  }
};

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(asio::any_io_executor executor, PeerConfig config) {
  ensure_gst();
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(config));
  impl->pipeline = gst_pipeline_new(nullptr);
  impl->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (impl->pipeline == nullptr || impl->webrtc == nullptr) return fail("the WebRTC stack (webrtcbin) is missing");
  gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);
  g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
               static_cast<guint>(impl->config.jitter_latency.count()), nullptr);
  auto* raw = impl.get();
  g_signal_connect(impl->pipeline, "deep-element-added", G_CALLBACK(&Impl::on_deep_element_added), raw);
  // webrtcbin makes its rtpbin when it is made, before any hook could see it being added.
  {
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(impl->webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      if (factory != nullptr && std::string_view(GST_OBJECT_NAME(factory)) == "rtpbin") impl->hook_rtpbin(element);
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }
  g_signal_connect(impl->webrtc, "pad-added", G_CALLBACK(&Impl::on_pad_added), raw);
  g_signal_connect(impl->webrtc, "on-new-transceiver", G_CALLBACK(&Impl::on_new_transceiver), raw);
  g_signal_connect(impl->webrtc, "on-data-channel", G_CALLBACK(&Impl::on_data_channel), raw);
  g_signal_connect(impl->webrtc, "notify::connection-state", G_CALLBACK(&Impl::on_connection_state), raw);
  g_signal_connect(impl->webrtc, "notify::ice-gathering-state", G_CALLBACK(&Impl::on_gathering_state), raw);
  g_signal_connect(impl->webrtc, "notify::ice-connection-state", G_CALLBACK(&Impl::on_ice_state), raw);
  if (auto r = impl->setup_ice(); !r) return fail(r.error());
  // From here the stack calls the hooks above on its own threads.
  tsan_release(raw);
  // Data channels can only be made once the element runs.
  if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail("the WebRTC pipeline does not start");
  }
  return std::make_shared<PeerConnection>(std::move(impl));
}

PeerConnection::~PeerConnection() {
  if (impl_->pipeline != nullptr) {
    g_signal_handlers_disconnect_matched(impl_->pipeline, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, impl_.get());
  }
  impl_->shut_down();
}

Result<std::shared_ptr<SampleTrack>> PeerConnection::add_track(TrackInit init) {
  const MediaKind kind = init.kind;
  const Codec* registered = impl_->config.codecs.find(kind, init.codec.payload_type);
  if (registered == nullptr) return fail("codec " + init.codec.mime_type + " is not registered");
  init.codec = *registered;
  auto track = std::make_shared<SampleTrack::Impl>(std::move(init), impl_->config.interceptors.send_history);
  track->strand.emplace(impl_->strand);
  // The session only fills in transport-wide sequence numbers where a packet has room for one.
  const auto extensions = impl_->config.codecs.header_extensions(kind);
  if (impl_->config.interceptors.twcc &&
      std::find(extensions.begin(), extensions.end(), kTransportCcUri) != extensions.end()) {
    track->transport_sequence_id = static_cast<std::uint8_t>(extension_ids(impl_->config.codecs).at(kTransportCcUri));
  }
  const auto& t = track->init;

  GstStructure* s = codec_structure(impl_->config.codecs, kind, t.codec);
  std::string msid = t.stream_id + " " + t.track_id;
  gst_structure_set(s, "a-msid", G_TYPE_STRING, msid.c_str(), nullptr);
  // The SSRC goes into the preferences too: before the first packet the pad has no caps, and a
  // section without its SSRC makes the far side route the stream by payload type, possibly to
  // another section.
  gst_structure_set(s, "ssrc", G_TYPE_UINT, t.ssrc, nullptr);
  GstCaps* prefs = gst_caps_new_full(gst_structure_copy(s), nullptr);
  GstCaps* src_caps = gst_caps_new_full(s, nullptr);

  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps", src_caps,
               "max-bytes", guint64{0}, nullptr);
  gst_caps_unref(src_caps);
  track->appsrc = GST_ELEMENT(gst_object_ref(appsrc));
  gst_bin_add(GST_BIN(impl_->pipeline), appsrc);

  GstPad* sink = gst_element_request_pad_simple(impl_->webrtc, "sink_%u");
  if (sink == nullptr) {
    gst_caps_unref(prefs);
    return fail("the WebRTC stack gives no sending pad");
  }
  g_object_set(sink, "msid", t.stream_id.c_str(), nullptr);
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sink, "transceiver", &trans, nullptr);
  if (trans != nullptr) {
    g_object_set(trans, "codec-preferences", prefs, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV,
                 nullptr);
    gst_object_unref(trans);
  }
  gst_caps_unref(prefs);
  GstPad* src = gst_element_get_static_pad(appsrc, "src");
  tsan_release(track.get());  // the probe reads the track on a streaming thread
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &SampleTrack::Impl::on_upstream, track.get(), nullptr);
  const bool linked = gst_pad_link(src, sink) == GST_PAD_LINK_OK;
  gst_object_unref(src);
  gst_object_unref(sink);
  if (!linked) return fail("track " + t.track_id + " cannot be linked");
  gst_element_sync_state_with_parent(appsrc);
  {
    std::lock_guard lock(impl_->mu);
    impl_->tracks.push_back(track);
  }
  return std::make_shared<SampleTrack>(std::move(track));
}

Result<std::shared_ptr<DataChannel>> PeerConnection::create_data_channel(std::string label) {
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(impl_->webrtc, "create-data-channel", label.c_str(), nullptr, &ch);
  if (ch == nullptr) return fail("data channel " + label + " cannot be made");
  auto impl = DataChannel::Impl::attach(ch, impl_->webrtc);
  gst_object_unref(ch);
  {
    std::lock_guard lock(impl_->mu);
    impl_->channels.push_back(impl);
  }
  return std::make_shared<DataChannel>(std::move(impl));
}

std::string mid_first(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  std::vector<std::string_view> section;
  auto flush = [&] {
    // The mid goes before the section's first attribute, where the grammar allows it.
    std::optional<std::string_view> mid;
    for (auto line : section) {
      std::string_view bare = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
      if (bare.starts_with("a=mid:") && !mid) mid = line;
    }
    bool placed = !mid;
    for (auto line : section) {
      if (mid && line.data() == mid->data()) continue;
      if (!placed && line.starts_with("a=")) {
        out.append(*mid).push_back('\n');
        placed = true;
      }
      out.append(line).push_back('\n');
    }
    if (!placed) out.append(*mid).push_back('\n');
    section.clear();
  };
  while (!sdp.empty()) {
    const auto eol = sdp.find('\n');
    const std::string_view line = sdp.substr(0, eol);
    sdp.remove_prefix(eol == std::string_view::npos ? sdp.size() : eol + 1);
    if (line.starts_with("m=")) flush();
    if (section.empty() && !line.starts_with("m=")) {
      out.append(line).push_back('\n');  // the session part, kept as it is
      continue;
    }
    section.push_back(line);
  }
  flush();
  return out;
}

namespace {

AsyncResult<SessionDescription> make_description(GstElement* webrtc, const char* action, const char* field,
                                                  SdpType type) {
  if (webrtc == nullptr) co_return fail(std::string(action) + ": the connection is closed");
  gst_object_ref(webrtc);
  auto start = [webrtc, action](GstPromise* p) { g_signal_emit_by_name(webrtc, action, nullptr, p); };
  auto waiting = run_promise(std::move(start));
  Reply reply = co_await std::move(waiting);
  gst_object_unref(webrtc);
  if (auto e = reply_error(reply, action)) co_return fail(*e);
  GstWebRTCSessionDescription* desc = nullptr;
  gst_structure_get(reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  if (desc == nullptr) co_return fail(std::string(action) + ": no description");
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  SessionDescription out{type, mid_first(text ? text : "")};
  g_free(text);
  gst_webrtc_session_description_free(desc);
  co_return out;
}

AsyncResult<void> apply_description(GstElement* webrtc, const char* action, SessionDescription d) {
  if (webrtc == nullptr) co_return fail(std::string(action) + ": the connection is closed");
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(d.sdp.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr) {
    if (sdp != nullptr) gst_sdp_message_free(sdp);
    co_return fail(std::string(action) + ": not a session description");
  }
  // An empty or broken text still parses as a message without media or origin.
  const GstSDPOrigin* origin = gst_sdp_message_get_origin(sdp);
  if (gst_sdp_message_get_version(sdp) == nullptr || origin == nullptr || origin->sess_id == nullptr) {
    gst_sdp_message_free(sdp);
    co_return fail(std::string(action) + ": not a session description");
  }
  auto* desc = gst_webrtc_session_description_new(
      d.type == SdpType::kAnswer ? GST_WEBRTC_SDP_TYPE_ANSWER : GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  gst_object_ref(webrtc);
  auto start = [webrtc, action, desc](GstPromise* p) { g_signal_emit_by_name(webrtc, action, desc, p); };
  auto waiting = run_promise(std::move(start));
  Reply reply = co_await std::move(waiting);
  gst_webrtc_session_description_free(desc);
  gst_object_unref(webrtc);
  if (auto e = reply_error(reply, action)) co_return fail(*e);
  co_return Result<void>{};
}

}  // namespace

AsyncResult<SessionDescription> PeerConnection::create_offer() {
  return make_description(impl_->webrtc, "create-offer", "offer", SdpType::kOffer);
}
AsyncResult<SessionDescription> PeerConnection::create_answer() {
  return make_description(impl_->webrtc, "create-answer", "answer", SdpType::kAnswer);
}
AsyncResult<void> PeerConnection::set_local_description(SessionDescription d) {
  return apply_description(impl_->webrtc, "set-local-description", std::move(d));
}
AsyncResult<void> PeerConnection::set_remote_description(SessionDescription d) {
  return apply_description(impl_->webrtc, "set-remote-description", std::move(d));
}
std::optional<SessionDescription> PeerConnection::local_description() const {
  if (impl_->webrtc == nullptr) return std::nullopt;
  return description_property(impl_->webrtc, "local-description");
}
std::optional<SessionDescription> PeerConnection::remote_description() const {
  if (impl_->webrtc == nullptr) return std::nullopt;
  return description_property(impl_->webrtc, "remote-description");
}

PeerState PeerConnection::state() const { return impl_->state.load(); }

std::optional<Duration> PeerConnection::quiet_for() const {
  const std::int64_t last = impl_->last_receive_ns.load();
  if (last == 0) return std::nullopt;
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(now_ns() - last));
}

PeerConnection::MediaArrivals PeerConnection::media_arrivals() const { return MediaArrivals(impl_->last_media_ns); }

std::optional<std::chrono::steady_clock::time_point> PeerConnection::MediaArrivals::last() const {
  const std::int64_t last = last_ns_->load();
  if (last == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(last)));
}

void PeerConnection::drop_outgoing(bool drop) { impl_->drop_outgoing.store(drop); }
void PeerConnection::lose_outgoing_rtp(std::uint32_t ssrc, std::uint16_t every) { impl_->loss.set(ssrc, every); }

AsyncResult<void> PeerConnection::close() {
  auto impl = impl_;
  if (impl->closed.exchange(true)) co_return Result<void>{};
  std::vector<std::shared_ptr<DataChannel::Impl>> channels;
  {
    std::lock_guard lock(impl->mu);
    channels = impl->channels;
  }
  for (auto& ch : channels) {
    DataChannel channel(ch);
    auto closing = channel.close(impl->config.channel_close_limit);
    co_await std::move(closing);
  }
  impl->shut_down();
  impl->state.store(PeerState::kClosed);
  impl->post([](Impl& me) { me.report_state(PeerState::kClosed); });
  co_return Result<void>{};
}

}  // namespace ravik::rtc
