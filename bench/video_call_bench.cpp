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
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>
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

// What became of the paced frames: the milliseconds from encoding to picture of those that were
// shown within 300 ms, and the count of those shown later (before the next frame was made) and
// of those never shown.
struct FrameOutcomes {
  std::vector<double> latencies;
  std::size_t late = 0;
  std::size_t lost = 0;
  std::uint64_t key_frame_requests = 0;  // that reached the sender
  std::size_t paced() const { return latencies.size() + late + lost; }
};

// `frames` camera frames, one at a time and at most 15 a second, after the first picture has
// arrived. The sender answers key-frame requests as a call's camera does.
AsyncResult<FrameOutcomes> frame_latencies(asio::any_io_executor blocking, std::string address, fs::path dir,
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
  a.camera_track->set_key_frame_handler(encoder.key_frame_handler());
  asio::steady_timer pace(ex);
  bool receiving = false;
  bool decoding = false;
  bool answered = true;  // whether the frame before this one got its picture in time
  FrameOutcomes out;
  const auto give_up = Clock::now() + 60s;
  for (std::uint64_t n = 0; out.paced() < static_cast<std::size_t>(frames) && Clock::now() < give_up; ++n) {
    // A picture still queued belongs to an earlier frame (one that came late, or a frame that
    // gave two): dropped before this frame is made, so the wait below sees only this frame's.
    if (decoding) {
      bool any = false;
      while (pictures_rx.try_recv()) any = true;
      if (!answered) ++(any ? out.late : out.lost);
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
      // Until the first key frame arrives nothing decodes; that wait is not the latency.
      while (pictures_rx.try_recv()) decoding = true;
    } else {
      auto next = pictures_rx.recv();
      auto arrived = co_await with_timeout(std::move(next), 300ms);
      answered = arrived && *arrived;
      if (answered) out.latencies.push_back(std::chrono::duration<double, std::milli>(**arrived - started).count());
    }
    pace.expires_at(started + 66ms);
    co_await pace.async_wait(asio::use_awaitable);
  }
  if (decoding && !answered) ++(pictures_rx.try_recv() ? out.late : out.lost);
  out.key_frame_requests = a.camera_track->key_frame_requests();
  a.camera_track->set_key_frame_handler(nullptr);
  auto a_leaving = rtc::sfu_leave(a);
  co_await std::move(a_leaving);
  auto b_leaving = rtc::sfu_leave(b);
  co_await std::move(b_leaving);
  if (out.paced() < static_cast<std::size_t>(frames)) co_return fail("the camera never got through");
  co_return out;
}

bool frames_missing = false;  // the exit status says it

// The latency of the frames shown beside how many were shown late or never: a stream that
// freezes shows few, fast frames, so a median alone would hide it. Any frame not shown in time
// fails the run.
void BM_CameraFrameLatencyThroughTheTestSfu(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("ravik-video-bench-" + std::to_string(getpid()));
  FrameOutcomes outcomes;
  bool measured = false;
  {
    testnode::TestNode node;
    Executor exec(2, 2);
    for (auto _ : state) {
      std::promise<Result<FrameOutcomes>> done;
      asio::co_spawn(exec.workers(), frame_latencies(exec.blocking(), node.address(), dir, 150),
                     [&done](std::exception_ptr e, Result<FrameOutcomes> r) {
                       if (e) r = fail("the measurement threw");
                       done.set_value(std::move(r));
                     });
      auto got = done.get_future().get();
      if (!got) {
        state.SkipWithError(got.error().text().c_str());
        break;
      }
      outcomes = std::move(*got);
      measured = true;
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (!measured) return;
  std::vector<double>& latencies = outcomes.latencies;
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies.empty() ? 0.0 : latencies[latencies.size() / 2];
  std::printf("camera frames through the test SFU: %zu paced, %zu shown within 300 ms (median %.1f ms), %zu late, "
              "%zu never shown; %llu key-frame requests reached the sender\n",
              outcomes.paced(), latencies.size(), median, outcomes.late, outcomes.lost,
              static_cast<unsigned long long>(outcomes.key_frame_requests));
  std::fflush(stdout);
  state.counters["median_ms"] = median;
  state.counters["p95_ms"] = latencies.empty() ? 0.0 : latencies[latencies.size() * 95 / 100];
  state.counters["frames"] = static_cast<double>(outcomes.paced());
  state.counters["shown"] = static_cast<double>(latencies.size());
  state.counters["late"] = static_cast<double>(outcomes.late);
  state.counters["lost"] = static_cast<double>(outcomes.lost);
  state.counters["key_frame_requests"] = static_cast<double>(outcomes.key_frame_requests);
  if (outcomes.late + outcomes.lost > 0) {
    const std::string why = std::to_string(outcomes.late + outcomes.lost) + " of " +
                            std::to_string(outcomes.paced()) + " frames got no picture within 300 ms";
    std::fprintf(stderr, "FAILED: %s\n", why.c_str());
    state.SkipWithError(why.c_str());
    frames_missing = true;
  }
}
BENCHMARK(BM_CameraFrameLatencyThroughTheTestSfu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return frames_missing ? 1 : 0;
}
