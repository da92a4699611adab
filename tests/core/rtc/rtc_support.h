/*
 * Lets a test run two peer connections against each other inside one process. A Recorder turns a
 * connection's callbacks into watches and channels that a coroutine can await, loopback_config
 * builds a setup around such a recorder, and negotiate hands the descriptions across by plain
 * calls, with no signalling transport. PeerPair ties these together: its open must succeed before
 * negotiate_all or close, as both use the connections open creates.
 */
#pragma once
// Peers of the WebRTC layer tests: an event handler that hands everything it sees to channels
// and watches, and the offer/answer exchange between two connections on 127.0.0.1.
#include <atomic>
#include <memory>

#include "base/channel.h"
#include "base/timeout.h"
#include "core/rtc/peer.h"
#include "core/rtc/watch.h"

namespace ravik::rtc::testing {

struct Recorder : EventHandler {
  std::pair<WatchSender<bool>, WatchReceiver<bool>> gathered = make_watch(false);
  std::pair<Sender<std::shared_ptr<RemoteTrack>>, Receiver<std::shared_ptr<RemoteTrack>>> tracks =
      make_channel<std::shared_ptr<RemoteTrack>>();
  std::pair<Sender<std::shared_ptr<DataChannel>>, Receiver<std::shared_ptr<DataChannel>>> channels =
      make_channel<std::shared_ptr<DataChannel>>();
  std::pair<Sender<PeerState>, Receiver<PeerState>> states = make_channel<PeerState>();

  void on_gathering_state(GatheringState s) override {
    // Nothing here sets the watch back to false, so a second negotiation on the same recorder does
    // not wait for gathering again.
    if (s == GatheringState::kComplete) gathered.first.send(true);
  }
  void on_connection_state(PeerState s) override { states.first.send(s); }
  void on_track(std::shared_ptr<RemoteTrack> t) override { tracks.first.send(std::move(t)); }
  void on_data_channel(std::shared_ptr<DataChannel> c) override { channels.first.send(std::move(c)); }
};

inline CodecSet test_codecs() {
  CodecSet codecs;
  (void)codecs.register_codec({"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 111, {}}, MediaKind::kAudio);
  (void)codecs.register_codec({"video/VP8", 90000, 0, "", 96, {}}, MediaKind::kVideo);
  return codecs;
}

inline PeerConfig loopback_config(std::shared_ptr<Recorder> recorder) {
  PeerConfig config;
  // Port 0 lets the system pick a free port, so several connections can share the address.
  config.bind_addrs = {"127.0.0.1:0"};
  config.codecs = test_codecs();
  // Reads config.codecs, so the codec set must be assigned first.
  config.interceptors = *add_standard_interceptors(config.codecs, Interceptors{});
  config.handler = std::move(recorder);
  return config;
}

// Returns when the watch holds true, but also when changed() reports failure, and the caller
// cannot tell which. The value is read before the first wait, so a watch that is already true ends
// the loop at once.
inline asio::awaitable<void> wait_true(WatchReceiver<bool> w) {
  while (!w.borrow_and_update()) {
    auto next = w.changed();
    if (!co_await std::move(next)) co_return;
  }
}

// The full offer/answer exchange after gathering on both sides, as the SFU join does.
inline AsyncResult<void> negotiate(std::shared_ptr<PeerConnection> offerer, std::shared_ptr<Recorder> offer_events,
                                   std::shared_ptr<PeerConnection> answerer, std::shared_ptr<Recorder> answer_events) {
  auto offering = offerer->create_offer();
  CO_TRY(auto offer, co_await std::move(offering));
  auto setting = offerer->set_local_description(offer);
  CO_TRYV(co_await std::move(setting));
  // Candidates are not passed separately in this exchange, so the description may only be read
  // once gathering is over.
  auto gathering = wait_true(offer_events->gathered.second);
  co_await std::move(gathering);
  // Read back from the connection, because `offer` was made before gathering.
  auto remote = answerer->set_remote_description(*offerer->local_description());
  CO_TRYV(co_await std::move(remote));
  auto answering = answerer->create_answer();
  CO_TRY(auto answer, co_await std::move(answering));
  auto local = answerer->set_local_description(answer);
  CO_TRYV(co_await std::move(local));
  auto answer_gathering = wait_true(answer_events->gathered.second);
  co_await std::move(answer_gathering);
  auto applying = offerer->set_remote_description(*answerer->local_description());
  CO_TRYV(co_await std::move(applying));
  co_return Result<void>{};
}

// Two connections on the loopback, A to offer and B to answer.
struct PeerPair {
  std::shared_ptr<Recorder> a_events = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> b_events = std::make_shared<Recorder>();
  std::shared_ptr<PeerConnection> a;
  std::shared_ptr<PeerConnection> b;
  // The packets each of B's remote tracks keeps for its reader; 0: the default.
  std::size_t b_queue_limit = 0;

  // Set b_queue_limit before this call. A failed creation returns early, which can leave `b` null
  // while `a` is set.
  Result<void> open(asio::any_io_executor a_ex, asio::any_io_executor b_ex) {
    a = TRY(PeerConnection::create(a_ex, loopback_config(a_events)));
    PeerConfig b_config = loopback_config(b_events);
    if (b_queue_limit != 0) b_config.remote_queue_limit = b_queue_limit;
    b = TRY(PeerConnection::create(b_ex, std::move(b_config)));
    return {};
  }
  AsyncResult<void> negotiate_all() { return negotiate(a, a_events, b, b_events); }
  asio::awaitable<void> close() {
    auto closing_a = a->close();
    (void)co_await std::move(closing_a);
    auto closing_b = b->close();
    (void)co_await std::move(closing_b);
  }
};

// Writes `frame` on the track every `gap` until the flag is cleared.
inline asio::awaitable<void> keep_writing(std::shared_ptr<SampleTrack> track, std::shared_ptr<std::atomic<bool>> on,
                                          Bytes frame, std::chrono::microseconds duration, Duration gap) {
  // The flag is read once per frame, so the loop may sleep one more gap after it is cleared.
  while (on->load()) {
    (void)track->write_sample(frame, duration);
    co_await sleep_for(gap);
  }
}

// Running out of time and an empty receive both come back as nullopt. The receiver is held by
// reference and must outlive the wait.
template <class T>
asio::awaitable<std::optional<T>> recv_within(Receiver<T>& rx, Duration limit) {
  auto next = rx.recv();
  auto got = co_await with_timeout(std::move(next), limit);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

}  // namespace ravik::rtc::testing
