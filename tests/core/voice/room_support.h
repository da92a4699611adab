#pragma once
// Call rooms of accounts of the loopback test node and its media server, with the test tone in
// place of the microphone and a recording tap in place of the speaker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/timeout.h"
#include "core/net/endpoints_node_info.h"
#include "core/session/session_support.h"
#include "core/voice/audio_format.h"
#include "core/voice/room.h"
#include "fake_audio_host.h"
#include "testnode/node_sfu.h"
#include "tone_analysis.h"

namespace ravik::voice::testing {

using namespace std::chrono_literals;
using session::SessionPtr;

// Every frame the mixer handed to playback, in order.
struct PlaybackTap {
  std::mutex mu;
  std::vector<std::vector<std::int16_t>> frames;
  std::vector<std::chrono::steady_clock::time_point> times;  // when each frame arrived

  std::size_t count() {
    std::lock_guard lock(mu);
    return frames.size();
  }
  // The longest time between two frames louder than `level` that arrived within [from, to].
  Duration longest_quiet(SteadyTime from, SteadyTime to, double level) {
    std::lock_guard lock(mu);
    std::optional<SteadyTime> last;
    Duration longest{0};
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (times[i] < from || times[i] > to || rms_level(frames[i]) < level) continue;
      const SteadyTime at = last ? *last : from;
      longest = std::max(longest, std::chrono::duration_cast<Duration>(times[i] - at));
      last = times[i];
    }
    const SteadyTime end = last ? *last : from;
    return std::max(longest, std::chrono::duration_cast<Duration>(to - end));
  }
  // The samples of the frames from `first` on.
  std::vector<std::int16_t> samples_from(std::size_t first) {
    std::lock_guard lock(mu);
    std::vector<std::int16_t> out;
    for (std::size_t i = first; i < frames.size(); ++i) out.insert(out.end(), frames[i].begin(), frames[i].end());
    return out;
  }
};

// A playback that records instead of playing.
inline std::function<Result<AudioPlayback>(Receiver<PcmFrame>)> tap_playback(std::shared_ptr<PlaybackTap> tap) {
  return [tap](Receiver<PcmFrame> frames) -> Result<AudioPlayback> {
    auto [stop_tx, stop_rx] = make_bounded_queue<StopMessage>(1);
    std::thread thread([tap, stop_rx = std::move(stop_rx), frames = std::move(frames)]() mutable {
      for (;;) {
        auto got = stop_rx.recv_until(std::chrono::steady_clock::now() + 5ms);
        if (got || got.error() == QueueEnd::Closed) return;
        for (auto& f : frames.drain()) {
          std::lock_guard lock(tap->mu);
          tap->frames.push_back(samples_of(f));
          tap->times.push_back(std::chrono::steady_clock::now());
        }
      }
    });
    return AudioPlayback(std::move(stop_tx), std::move(thread));
  };
}

inline RoomOptions loopback_room(std::shared_ptr<PlaybackTap> tap) {
  RoomOptions options;
  options.join.sfu.ice.public_resolver = "127.0.0.1";
  options.join.sfu.inactivity_limit = 1500ms;
  options.devices.playback = tap_playback(std::move(tap));
  return options;
}

// A room of one account with its reports and its speaker.
struct JoinedRoomUnderTest {
  RoomHandle handle;
  std::shared_ptr<Receiver<RoomReport>> reports;
  std::shared_ptr<PlaybackTap> tap = std::make_shared<PlaybackTap>();
};

inline JoinedRoomUnderTest join_room_under_test(asio::any_io_executor ex, SessionPtr session, common::Uuid room,
                                                std::function<void(RoomOptions&)> adjust = {}) {
  auto [tx, rx] = make_channel<RoomReport>();
  auto tap = std::make_shared<PlaybackTap>();
  RoomOptions options = loopback_room(tap);
  if (adjust) adjust(options);
  auto wake = [tx = std::move(tx)](RoomReport r) { tx.send(std::move(r)); };
  RoomHandle handle = spawn_room(ex, std::move(session), room, {}, std::move(wake), std::move(options));
  return {std::move(handle), std::make_shared<Receiver<RoomReport>>(std::move(rx)), tap};
}

// The first report that `want` accepts, skipping others; none when `limit` passes or the task
// ended first.
template <class Want>
asio::awaitable<std::optional<RoomReport>> report_where(Receiver<RoomReport>& reports, Want want,
                                                        Duration limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) co_return std::nullopt;
    auto next = reports.recv();
    auto got = co_await with_timeout(std::move(next), std::chrono::duration_cast<Duration>(left));
    if (!got || !*got) co_return std::nullopt;
    if (want(**got)) co_return std::move(**got);
    if (std::holds_alternative<room_report::Ended>(**got)) co_return std::nullopt;
  }
}

inline bool is_joined(const RoomReport& r) { return std::holds_alternative<room_report::Joined>(r); }
inline bool is_ended(const RoomReport& r) { return std::holds_alternative<room_report::Ended>(r); }

// The entry of `user` in a participants report, if it is one and holds the user.
inline std::optional<RoomParticipant> entry_of(const RoomReport& r, const common::Uuid& user) {
  const auto* list = std::get_if<room_report::Participants>(&r);
  if (!list) return std::nullopt;
  for (const auto& p : list->participants) {
    if (p.user_id == user) return p;
  }
  return std::nullopt;
}

// Waits until the tap has `frames` frames after `from`; false when `limit` passes first.
inline asio::awaitable<bool> tap_grows(PlaybackTap& tap, std::size_t from, std::size_t frames, Duration limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (tap.count() < from + frames) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep_for(20ms);
  }
  co_return true;
}

inline double rms_of(const std::vector<std::int16_t>& samples) { return rms_level(samples); }

// Two accounts in one direct conversation, the test tone as their microphones.
class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = connect("alice");
    bob_ = connect("bob");
    conv_ = session::testing::random_conversation_id();
    session::testing::must(session::testing::start_direct(alice_, bob_, conv_));
    // Calls of the conversation are end-to-end encrypted.
    session::testing::must(net::api_put_conversation_voice_encrypted(alice_->api, alice_->token, conv_, true));
  }
  SessionPtr connect(const std::string& user) {
    return session::testing::connect_account(exec_.blocking(), node_, dir_.path(), user);
  }

  ScopedEnv tone_{"RAVIK_VOICE_TEST_TONE", "1"};
  Executor exec_{1, 2};
  testnode::TestNode node_;
  ravik::testing::TempDir dir_;
  SessionPtr alice_;
  SessionPtr bob_;
  common::Uuid conv_;
};

}  // namespace ravik::voice::testing
