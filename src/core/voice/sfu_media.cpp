/*
 * Runs the media of a call as detached coroutines over one connection. Captured frames are muted,
 * measured, encoded and, with a key ring, sealed before they go on the local track; received audio
 * is opened and decoded into one slot per sender, which a periodic tick mixes into playback. The
 * tasks meet in SfuMediaShared and in the session's switches, and they take copies of those
 * pointers when spawned, so the switches have to be attached first. They end through closed
 * channels or ended tracks, not by being cancelled.
 */
#include "core/voice/sfu_media.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <utility>

#include "core/voice/audio_format.h"

namespace ravik::voice {

namespace {

using namespace asio::experimental::awaitable_operators;
// The duration written with every audio sample here, whatever the packet holds, so it has to match
// the length of a captured frame.
constexpr auto kAudioFrame = std::chrono::milliseconds(20);

void log_line(const char* format, const Error& error) {
  std::fprintf(stderr, format, error.chain_text().c_str());
}

// Starts one receive task per remote track, until the media stop or the connection's track
// channel ends.
asio::awaitable<void> route_sfu_tracks(std::shared_ptr<Receiver<rtc::SfuRemoteTrack>> tracks,
                                       std::shared_ptr<SfuMediaShared> shared, std::shared_ptr<Receiver<bool>> alive) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto track_ready = tracks->ready();
    auto stopped = alive->ready();
    // Either wait ending wakes the loop. Its result is ignored, and the state is read afresh from
    // both receivers below.
    co_await (std::move(track_ready) || std::move(stopped));
    // Looked at before the queue, so a track that arrives together with the stop starts no task.
    if (alive->closed()) co_return;
    auto next = tracks->try_recv();
    if (!next) {
      // Checked only after try_recv gave nothing, so a track that is still handed out gets its
      // task first. A wake without a track just waits again.
      if (tracks->closed()) co_return;
      continue;
    }
    if (next->kind == rtc::MediaKind::kVideo) {
      // Computed ahead of the spawn: the call below moves next->track, and the order in which
      // arguments are evaluated is unspecified.
      const std::uint8_t tag = video_track_tag(next->track->track_id());
      asio::co_spawn(ex, run_video_receive(std::move(next->track), next->sender, shared->key_ring, shared->video, tag),
                     asio::detached);
      continue;
    }
    // Receive tasks are not given the liveness channel; each runs until its own track stops
    // yielding packets.
    asio::co_spawn(ex, sfu_audio_receive_task(std::move(next->track), next->sender, shared), asio::detached);
  }
}

}  // namespace

SfuSession new_sfu_session(rtc::SfuConnection connection) {
  auto shared = std::make_shared<SfuMediaShared>();
  // Copied before the connection is moved away on the next line. Session and connection then share
  // one ring.
  shared->key_ring = connection.shared->key_ring;
  SfuSession session{std::move(connection), std::move(shared)};
  return session;
}

// Swaps the pointer, not the value behind it. A send task already running keeps the flag it was
// spawned with, and it dereferences that flag unchecked, so null is not allowed.
void attach_mic_flag(SfuSession& session, Flag muted) { session.muted = std::move(muted); }

void attach_sound_and_gains(SfuSession& session, Flag deafened, std::shared_ptr<PeerGains> gains) {
  session.deafened = std::move(deafened);
  session.gains = std::move(gains);
}

Result<OpenedAudio> open_call_audio(const MediaDevices& devices) {
  auto started = devices.capture ? devices.capture() : start_capture();
  if (!started) return fail(std::move(started).error());
  AudioCapture capture = std::move(*started);
  // The playback device takes the receiving end; the sending end is returned for whoever produces
  // the mixed frames.
  auto [play_tx, play_rx] = make_channel<PcmFrame>();
  auto playing = devices.playback ? devices.playback(std::move(play_rx)) : start_playback(std::move(play_rx));
  if (!playing) return fail(std::move(playing).error());
  AudioPlayback playback = std::move(*playing);
  auto encoder = TRY(opus_encoder_new());
  auto frames = capture.take_frames();
  if (!frames) return fail("the audio capture has no frames to give");
  return OpenedAudio{std::move(capture), std::move(playback), std::move(play_tx), std::move(encoder),
                     std::move(*frames)};
}

// Moves the devices out of this object, so call it once, after the other members have been taken.
RunningMedia OpenedAudio::running(Sender<bool> alive) {
  RunningMedia media;
  media.capture.emplace(std::move(capture));
  media.playback.emplace(std::move(playback));
  media.alive.emplace(std::move(alive));
  return media;
}

Result<RunningMedia> start_sfu_media(asio::any_io_executor executor, SfuSession& session, MediaDevices devices) {
  // Everything that can fail happens here, ahead of the first spawn, so an error leaves no task
  // behind.
  auto opened = TRY(open_call_audio(devices));
  auto [alive_tx, alive_rx] = make_channel<bool>();
  // The mixer tick and the track routing both watch this one receiver, hence the shared pointer.
  // Only its closing carries meaning; no value is sent.
  auto alive = std::make_shared<Receiver<bool>>(std::move(alive_rx));
  // This task needs no liveness receiver: it ends when the capture's frame channel does.
  asio::co_spawn(executor,
                 sfu_audio_send_task(std::move(opened.frames), std::move(opened.encoder), crypto::new_sframe_sender(),
                                     session.connection.audio_track, session.muted, session.shared),
                 asio::detached);
  asio::co_spawn(executor,
                 sfu_mixer_tick(session.shared, session.deafened, session.gains, std::move(opened.to_playback), alive,
                                devices.mixer_period),
                 asio::detached);
  asio::co_spawn(executor, route_sfu_tracks(session.connection.shared->tracks, session.shared, alive),
                 asio::detached);
  return opened.running(std::move(alive_tx));
}

void update_sfu_key_ring(SfuSession& session, std::uint64_t epoch, ByteView key) {
  // The ring is changed in place, so the running send and receive tasks that hold it need no
  // restart.
  if (const auto& ring = session.shared->key_ring) update_key_ring(*ring, epoch, key);
}

LevelsValue take_sfu_levels(SfuSession& session) { return take_levels(session.shared->levels); }

std::vector<UserId> heard_recently(SfuMediaShared& shared, SteadyTime now) {
  std::vector<UserId> out;
  auto guard = shared.last_heard_mutex.lock();
  for (const auto& [user, at] : shared.last_heard) {
    // The cast truncates: an age of 2.9 s becomes 2 and is kept, 3.0 s is left out. A mark later
    // than `now` counts as age zero.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::max(now - at, SteadyTime::duration::zero()));
    if (age.count() <= 2) out.push_back(user);
  }
  return out;
}

namespace {

// Compared without truncation, unlike heard_recently: exactly 20 s is still inside, 20.001 s is
// not.
bool within_20s(SteadyTime mark, SteadyTime now) {
  return std::max(now - mark, SteadyTime::duration::zero()) <= std::chrono::seconds(20);
}

}  // namespace

bool seen_within_20s(UserMap<SteadyTime>& marks, const UserId& user, SteadyTime now) {
  // Inserts only when the user has no mark, so the old mark survives to be compared before it is
  // overwritten. Calls at 0, 15 and 30 s return false, true, true, as each call renews the mark.
  auto [it, fresh] = marks.try_emplace(user, now);
  const bool seen = !fresh && within_20s(it->second, now);
  it->second = now;
  return seen;
}

std::vector<UserId> recent_ids(const UserMap<SteadyTime>& marks, SteadyTime now) {
  std::vector<UserId> out;
  for (const auto& [user, at] : marks) {
    if (within_20s(at, now)) out.push_back(user);
  }
  return out;
}

std::optional<Bytes> prepare_outgoing_frame(PcmFrame frame, bool muted, VoiceEncoder& encoder,
                                            crypto::SframeSender& sender, SfuMediaShared& shared) {
  // Silence is still sent, so the others keep receiving packets while the microphone is off.
  if (muted) std::fill(frame.begin(), frame.end(), std::uint8_t{0});
  const auto samples = samples_of(frame);
  // Measured after the mute, so a muted microphone reports the level of silence.
  raise_own_level(shared.levels, rms_level(samples));
  auto packet = encode(encoder, frame);
  if (!packet) {
    log_line("[sfu] не смог закодировать кадр: %s\n", packet.error());
    return std::nullopt;
  }
  if (!shared.key_ring) return std::move(*packet);
  auto sealed = seal_with_ring(*shared.key_ring, sender, *packet);
  // A frame that cannot be sealed is dropped, never sent unsealed.
  if (!sealed) {
    log_line("[sfu] не смог зашифровать кадр: %s\n", sealed.error());
    return std::nullopt;
  }
  return std::move(*sealed);
}

bool take_incoming_payload(ByteView payload, const UserId& sender, VoiceDecoder& decoder, SfuMediaShared& shared,
                           SteadyTime now) {
  // Declared outside the branch because `packet` becomes a view into it and is still read by the
  // decoder below.
  std::optional<Bytes> opened;
  ByteView packet = payload;
  if (shared.key_ring) {
    opened = open_with_ring(*shared.key_ring, payload);
    if (!opened) return false;
    packet = *opened;
  }
  auto pcm = decode_packet(decoder, packet);
  if (!pcm) {
    std::fprintf(stderr, "[sfu] не смог декодировать кадр %s: %s\n", sender.to_string().c_str(),
                 pcm.error().chain_text().c_str());
    return false;
  }
  // Reached only after a successful decode, so a bad payload neither raises a level nor marks its
  // sender as heard.
  raise_peer_level(shared.levels, sender, rms_level(*pcm));
  {
    // The inner scope releases this lock before the mixer's is taken; the two are never held
    // together.
    auto guard = shared.last_heard_mutex.lock();
    shared.last_heard[sender] = now;
  }
  auto guard = shared.mixer.mutex.lock();
  // One slot per sender: a newer frame replaces one still lying there instead of queueing behind
  // it.
  shared.mixer.frames[sender] = std::move(*pcm);
  return true;
}

asio::awaitable<void> sfu_audio_send_task(Receiver<PcmFrame> capture, VoiceEncoder encoder,
                                          crypto::SframeSender sender, std::shared_ptr<rtc::SampleTrack> track,
                                          Flag muted, std::shared_ptr<SfuMediaShared> shared) {
  // The capture thread paces this task: one frame every 20 ms.
  for (;;) {
    auto next = capture.recv();
    auto frame = co_await std::move(next);
    if (!frame) co_return;
    // The flag is read for every frame, so a switch takes effect from the next one.
    auto payload = prepare_outgoing_frame(std::move(*frame), muted->load(), encoder, sender, *shared);
    if (!payload) continue;
    auto written = track->write_sample(*payload, kAudioFrame);
    if (!written) log_line("[sfu] не смог отправить кадр: %s\n", written.error());
  }
}

asio::awaitable<void> sfu_audio_receive_task(std::shared_ptr<rtc::RemoteTrack> track, UserId sender,
                                             std::shared_ptr<SfuMediaShared> shared) {
  // Opus decoding carries state from packet to packet, so each track has its own decoder.
  auto decoder = opus_decoder_new();
  if (!decoder) co_return;
  for (;;) {
    auto reading = track->read_rtp();
    auto packet = co_await std::move(reading);
    if (!packet) break;
    if (packet->payload.empty()) continue;
    // The result is ignored on purpose: a payload that fails costs one frame, and the next packet
    // is tried as usual.
    take_incoming_payload(packet->payload, sender, *decoder, *shared, std::chrono::steady_clock::now());
  }
  // A sender that is gone must not be mixed again from a stale frame.
  auto guard = shared->mixer.mutex.lock();
  // Only the mixer slot goes. The last_heard mark stays and ages out in heard_recently.
  shared->mixer.frames.erase(sender);
}

asio::awaitable<void> sfu_mixer_tick(std::shared_ptr<SfuMediaShared> shared, Flag deafened,
                                     std::shared_ptr<PeerGains> gains, Sender<PcmFrame> playback,
                                     std::shared_ptr<Receiver<bool>> alive, Duration period) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto due = std::chrono::steady_clock::now();  // the first tick at once
  for (;;) {
    // Checked once a tick, so a stop is noticed at the next wake-up.
    if (alive->closed()) co_return;
    std::optional<Bytes> mixed;
    {
      auto guard = shared->mixer.mutex.lock();
      mixed = mix_frames(shared->mixer.frames, deafened->load(), *gains);
    }
    // Sent after the mixer lock is released. A refused send ends the task; an empty mix just skips
    // this tick.
    if (mixed && !playback.send(std::move(*mixed))) co_return;
    // Advanced from the previous deadline, not from the current time, so small delays do not add
    // up to drift.
    due += period;
    // After a long stall start afresh rather than playing a burst of catch-up ticks.
    const auto now = std::chrono::steady_clock::now();
    // With a 20 ms period and a new deadline of 1000 ms, at 1090 ms the missed ticks still run
    // back to back, while at 1101 ms the schedule restarts from the current time.
    if (due + 5 * period < now) due = now;
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> sfu_video_send_task(Receiver<VideoItem> items, std::shared_ptr<rtc::SampleTrack> track) {
  for (;;) {
    auto next = items.recv();
    auto item = co_await std::move(next);
    if (!item) co_return;
    // A failed write loses this frame only; the task ends when the item channel does.
    auto written = track->write_sample(item->bytes, item->duration);
    if (!written) log_line("[sfu] не смог отправить кадр камеры: %s\n", written.error());
  }
}

// Hands a failure to the caller as text, where the send tasks log it and go on.
Result<void> send_link_packet(rtc::SampleTrack& track, ByteView packet) {
  auto written = track.write_sample(packet, kAudioFrame);
  if (!written) return fail(written.error().chain_text());
  return {};
}

}  // namespace ravik::voice
