// Video of a call.
// - CPU of one 640 x 360 video at 30 frames a second: each frame VP8-encoded, then decoded and
//   converted to RGBA as a receiver does. "core_fraction" is the process CPU time (both encoder
//   threads counted) over the frames' real-time length: 1.0 is one whole core.
// - End-to-end latency of a camera frame through the test node's SFU over 127.0.0.1: from the
//   start of its encoding at one participant to its picture in the other's store. Pictures of
//   earlier frames are drained before each frame is encoded, so every time pairs a frame with
//   its own picture.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <filesystem>
#include <future>
#include <unistd.h>
#include <vector>

#include "base/executor.h"
#include "bench_accounts.h"
#include "base/timeout.h"
#include "core/net/endpoints_messages.h"
#include "core/session/media_join.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "core/voice/test_pattern.h"
#include "core/voice/video_receive.h"
#include "core/voice/video_send.h"
#include "core/voice/vp8.h"
#include "crypto/identity.h"
#include "crypto/primitives.h"
#include "testnode/node_sfu.h"
#include "testnode/test_node.h"

namespace {

using namespace ravik;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_Video640x360At30FpsEncodeAndDecode(benchmark::State& state) {
  auto encoder = voice::Vp8Encoder::create({640, 360, 30, 1200000, {}});
  auto decoder = voice::Vp8Decoder::create();
  if (!encoder || !decoder) {
    state.SkipWithError("no VP8 codec");
    return;
  }
  std::vector<voice::I420Frame> frames;
  for (std::uint64_t n = 0; n < 120; ++n) frames.push_back(voice::screen_test_pattern(n));
  std::int64_t pts = 0;
  std::size_t bytes = 0;
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    auto packets = encoder->encode(frames[static_cast<std::size_t>(pts) % frames.size()], pts, pts % 60 == 0);
    ++pts;
    if (!packets) {
      state.SkipWithError("encoding failed");
      return;
    }
    for (const auto& p : *packets) {
      bytes += p.data.size();
      auto decoded = decoder->decode(p.data, [&](const voice::DecodedPicture& pic) {
        auto rgba = voice::i420_to_rgba(pic.width, pic.height, pic.planes[0], pic.lengths[0], pic.strides[0],
                                        pic.planes[1], pic.lengths[1], pic.strides[1], pic.planes[2],
                                        pic.lengths[2], pic.strides[2]);
        benchmark::DoNotOptimize(rgba);
      });
      benchmark::DoNotOptimize(decoded);
    }
  }
  const double cpu = process_cpu_seconds() - cpu_start;
  state.counters["core_fraction"] = cpu / (static_cast<double>(state.iterations()) / 30.0);
  state.counters["kbit_per_s"] = static_cast<double>(bytes) * 8.0 * 30.0 / 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Video640x360At30FpsEncodeAndDecode)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using bench::sign_up;

AsyncResult<rtc::SfuConnection> join(session::SessionPtr s, common::Uuid room) {
  session::MediaJoinOptions options;
  options.sfu.ice.public_resolver = "127.0.0.1";
  auto joining = session::media_join(std::move(s), room, options);
  CO_TRY(auto sfu, co_await std::move(joining));
  if (!sfu) co_return fail("no media server");
  co_return std::move(*sfu);
}

// Decodes the track into a store and tells the time of every new picture.
asio::awaitable<void> receive_pictures(std::shared_ptr<rtc::RemoteTrack> track, common::Uuid user,
                                       std::shared_ptr<Sender<Clock::time_point>> pictures) {
  auto decoder = voice::Vp8Decoder::create();
  if (!decoder) co_return;
  voice::VideoReceiver receiver(user, nullptr, std::make_shared<voice::VideoFrames>(), 2, std::move(*decoder));
  for (;;) {
    auto reading = track->read_rtp();
    auto packet = co_await std::move(reading);
    if (!packet) co_return;
    const std::uint64_t before = receiver.pictures();
    receiver.take_packet(std::move(*packet), Clock::now());
    if (receiver.key_frame_request_due(Clock::now(), 1s)) (void)track->request_key_frame();
    if (receiver.pictures() > before) pictures->send(Clock::now());
  }
}

// Milliseconds from encoding to picture of up to `frames` camera frames, one at a time and at
// most 15 a second, after the first picture has arrived; a frame without a picture within
// 300 ms is not counted.
AsyncResult<std::vector<double>> frame_latencies(asio::any_io_executor blocking, std::string address, fs::path dir,
                                                 int frames) {
  auto ex = co_await asio::this_coro::executor;
  auto alice_up = sign_up(blocking, address, "alice", dir / "alice");
  CO_TRY(auto alice, co_await std::move(alice_up));
  auto bob_up = sign_up(blocking, address, "bob", dir / "bob");
  CO_TRY(auto bob, co_await std::move(bob_up));
  const common::Uuid room = crypto::random_uuid_v4();
  auto registering = net::api_post_conversations(alice->api, alice->token, room, {"bob"}, false);
  CO_TRYV(co_await std::move(registering));
  auto a_joining = join(alice, room);
  CO_TRY(auto a, co_await std::move(a_joining));
  auto b_joining = join(bob, room);
  CO_TRY(auto b, co_await std::move(b_joining));

  auto [pictures_tx, pictures_rx] = make_channel<Clock::time_point>();
  auto pictures = std::make_shared<Sender<Clock::time_point>>(std::move(pictures_tx));
  voice::VideoEncoderState encoder(nullptr, false);
  asio::steady_timer pace(ex);
  bool receiving = false;
  bool decoding = false;
  std::vector<double> out;
  // A loaded machine loses frames, and a lost one costs the pictures up to the next key frame:
  // the run is bounded in time rather than in frames.
  const auto give_up = Clock::now() + 40s;
  for (std::uint64_t n = 0; out.size() < static_cast<std::size_t>(frames) && Clock::now() < give_up; ++n) {
    // A picture still queued belongs to an earlier frame (one that came late, or a frame that
    // gave two): dropped before this frame is made, so the wait below sees only this frame's.
    if (decoding) {
      while (pictures_rx.try_recv()) {
      }
    }
    const auto started = Clock::now();
    for (auto& item : encoder.take_frame(voice::camera_test_pattern(n), started)) {
      (void)a.camera_track->write_sample(item.bytes, item.duration);
    }
    if (!receiving) {
      // The SFU forwards the camera once it has seen its first packet.
      while (auto track = b.shared->tracks->try_recv()) {
        if (track->kind != rtc::MediaKind::kVideo || track->video != rtc::VideoKind::kCamera) continue;
        asio::co_spawn(ex, receive_pictures(track->track, alice->user_id, pictures), asio::detached);
        receiving = true;
      }
    } else if (!decoding) {
      // Until the encoder's next key frame nothing decodes; that wait is not the latency.
      while (pictures_rx.try_recv()) decoding = true;
    } else {
      auto next = pictures_rx.recv();
      auto arrived = co_await with_timeout(std::move(next), 300ms);
      if (arrived && *arrived) out.push_back(std::chrono::duration<double, std::milli>(**arrived - started).count());
    }
    pace.expires_at(started + 66ms);
    co_await pace.async_wait(asio::use_awaitable);
  }
  auto a_leaving = rtc::sfu_leave(a);
  co_await std::move(a_leaving);
  auto b_leaving = rtc::sfu_leave(b);
  co_await std::move(b_leaving);
  co_return out;
}

void BM_CameraFrameLatencyThroughTheTestSfu(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("ravik-video-bench-" + std::to_string(getpid()));
  std::vector<double> latencies;
  {
    testnode::TestNode node;
    Executor exec(2, 2);
    for (auto _ : state) {
      std::promise<Result<std::vector<double>>> done;
      asio::co_spawn(exec.workers(), frame_latencies(exec.blocking(), node.address(), dir, 100),
                     [&done](std::exception_ptr e, Result<std::vector<double>> r) {
                       if (e) r = fail("the measurement threw");
                       done.set_value(std::move(r));
                     });
      auto got = done.get_future().get();
      if (!got) {
        state.SkipWithError(got.error().text().c_str());
        break;
      }
      latencies = std::move(*got);
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["p95_ms"] = latencies[latencies.size() * 95 / 100];
  state.counters["frames"] = static_cast<double>(latencies.size());
}
BENCHMARK(BM_CameraFrameLatencyThroughTheTestSfu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
