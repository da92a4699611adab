/*
 * Runs one call room from join to goodbye and holds the switches a caller flips meanwhile.
 * spawn_room builds a handle and a task around the same shared flags, gains and video sources, so
 * a switch acts through that shared state, while call signals and the leave request travel over
 * the control channel. room_task restores the volumes, joins, and passes the room either to the
 * direct-link code or to run_sfu_room. The latter is one loop that handles a single event per
 * round; on the way out it stops the media first, says goodbye, closes the connection and only
 * then reports the end.
 */
#include "core/voice/room.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <random>
#include <utility>

#include "core/session/media_key.h"
#include "core/voice/mesh_room.h"
#include "core/voice/peer_volumes.h"
#include "core/voice/video_send.h"
#include "i18n/i18n.h"

namespace ravik::voice {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// The generator sits behind a shared_ptr because a std::function may be copied: all copies then
// draw from one sequence. The range 0 to 3 is inclusive and matches the four events of the loop in
// run_sfu_room.
std::function<std::size_t()> uniform_first_event() {
  auto rng = std::make_shared<std::mt19937>(std::random_device{}());
  return [rng] { return std::uniform_int_distribution<std::size_t>(0, 3)(*rng); };
}

std::string translated(std::string_view id, const Error& cause) {
  return format_message(i18n::current_language(), id, {{"e", cause.text()}});
}

// What the task got from spawn_room.
struct RoomTask {
  // spawn_room fills these members by position, so a new or moved member must be placed the same
  // way there. The flags, gains, sources and video slot are the handle's own objects, shared
  // rather than copied.
  std::vector<UserId> initial_participants;
  session::SessionPtr session;
  Flag deafened;
  std::shared_ptr<PeerGains> gains;
  RoomWake wake;
  ByteFlag media_encrypted;
  Flag muted;
  std::shared_ptr<CameraShared> camera;
  std::shared_ptr<CameraShared> screen;
  std::shared_ptr<RoomVideoSlot> video;
  Receiver<RoomControl> control;
  UserId room_id;
  RoomOptions options;
  std::optional<Sender<std::monostate>> alive;  // dropped with the task: the handle's task_over

  void report(RoomReport r) const {
    if (wake) wake(std::move(r));
  }
  void detach_sinks() const {
    clear_video_sink(camera);
    clear_video_sink(screen);
  }
};

// The encoder threads of the room's camera and screen. None may outlive the task: its last act
// wakes a writer task on the task's executor. Clearing the sinks ends them; then they are joined,
// also when the task unwinds.
struct EncoderThreads {
  // Only a reference is kept, so the RoomTask must outlive this object; in run_sfu_room the
  // `owned` pointer sees to that.
  explicit EncoderThreads(const RoomTask& t) : task(t) {}
  EncoderThreads(const EncoderThreads&) = delete;
  EncoderThreads& operator=(const EncoderThreads&) = delete;
  ~EncoderThreads() { stop(); }
  // Detaching has to come first, or the join would wait for threads that nobody told to end. It
  // runs again from the destructor after an explicit call and then finds the vector empty.
  void stop() {
    task.detach_sinks();
    threads.clear();
  }
  const RoomTask& task;
  std::vector<VideoEncoderThread> threads;
};

crypto::CallSignal presence_of(const session::Session& s) { return {crypto::CallSignal::Presence{s.user_id}}; }

// Lists everyone with recent presence or recent sound, each once. With presence from A and B and
// sound from B and C the result is A inactive, B active, C active: presence alone does not make a
// participant active, and sound alone is enough to be listed. Someone without a measured level
// gets 0.
std::vector<RoomParticipant> participants_of(const UserMap<SteadyTime>& presence, const std::vector<UserId>& heard,
                                             const LevelsValue& levels, PeerGains& gains, SteadyTime now) {
  std::vector<UserId> ids = recent_ids(presence, now);
  for (const auto& id : heard) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  // Ordering by id bytes keeps the list in the same order from one report to the next, however the
  // ids were gathered.
  std::sort(ids.begin(), ids.end(), [](const UserId& a, const UserId& b) { return a.bytes < b.bytes; });
  std::vector<RoomParticipant> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto level = levels.peers.find(id);
    out.push_back({id, level == levels.peers.end() ? 0.0F : level->second, peer_gain(gains, id),
                   std::find(heard.begin(), heard.end(), id) != heard.end()});
  }
  return out;
}

// Next due time of a periodic timer; ticks missed while the loop was busy come once, at once.
SteadyTime next_due(SteadyTime due, Duration period, SteadyTime now) {
  // Counting from the old due time keeps lateness from adding up: with a period of 300, due 1000
  // and now 1050 give 1300. If the loop was held up until 2000, the result is 2000, not 1300, and
  // the missed ticks in between are dropped.
  due += period;
  return due < now ? now : due;
}

// The goodbye goes on the signal channel only once it is open (a room whose media failed at
// once may leave before); the connection is closed either way.
asio::awaitable<void> leave_sfu(rtc::SfuConnection connection) {
  if (connection.signal_channel && connection.signal_channel->is_open()) {
    auto leaving = rtc::sfu_leave(connection);
    co_await std::move(leaving);
    co_return;
  }
  auto closing = rtc::close_peer(connection.peer);
  (void)co_await std::move(closing);
}

asio::awaitable<void> run_sfu_room(std::shared_ptr<RoomTask> owned, rtc::SfuConnection connection) {
  auto ex = co_await asio::this_coro::executor;
  // `owned` lives in the coroutine frame, so this reference and the one inside `encoders` stay
  // valid across every co_await below.
  RoomTask& task = *owned;
  auto& session = task.session;
  SfuSession sfu = new_sfu_session(std::move(connection));
  // Decided once, from whether the session has a key ring; from here on media_encryption gives the
  // handle's owner an answer.
  task.media_encrypted->store(sfu.shared->key_ring ? 1 : 2);
  // The switches and gains are attached before start_sfu_media, so a mute or a volume set while
  // the room was still joining is already in place when the media start.
  attach_mic_flag(sfu, task.muted);
  attach_sound_and_gains(sfu, task.deafened, task.gains);
  // Declared after `sfu`, so that on unwinding the threads are joined before the session they feed
  // is destroyed.
  EncoderThreads encoders{task};
  for (const auto& [source, track] : {std::pair{task.camera, sfu.connection.camera_track},
                                      std::pair{task.screen, sfu.connection.screen_track}}) {
    auto video = start_outgoing_video(ex, sfu, source, track);
    // The call goes on without that picture.
    if (!video) {
      std::fprintf(stderr, "[camera] %s\n", video.error().chain_text().c_str());
    } else {
      encoders.threads.push_back(std::move(*video));
    }
  }
  auto started = start_sfu_media(ex, sfu, task.options.devices);
  // No presence has been announced at this point, so no goodbye signal is sent either: the
  // connection is closed and Ended goes out without a Joined before it.
  if (!started) {
    encoders.stop();
    auto leaving = leave_sfu(sfu.connection);
    co_await std::move(leaving);
    task.report(room_report::Ended{translated("core-run-sfu-room-1", started.error())});
    co_return;
  }
  // Held in an optional so that the media can be stopped by reset() before the goodbye, instead of
  // living until the coroutine ends.
  std::optional<RunningMedia> media(std::move(*started));
  {
    // The inner scope releases the mutex before the next co_await; a lock must not be held while
    // the coroutine is suspended.
    auto guard = task.video->mutex.lock();
    task.video->store = sfu.shared->video;
  }
  // Reported before the announcement, so the backend does not wait for a message to be sent.
  task.report(room_report::Joined{});
  auto announcing = send_call_signal(presence_of(*session), session, task.room_id);
  co_await std::move(announcing);

  UserMap<SteadyTime> presence;
  // The initial participants count as seen now, so the first list can show them before any
  // presence signal of theirs has arrived.
  for (const auto& id : task.initial_participants) seen_within_20s(presence, id, Clock::now());
  // Filled only when the session has a key ring; while it is empty, the tick skips the key check.
  std::optional<std::uint64_t> epoch;
  if (sfu.shared->key_ring) {
    auto key = session::load_conversation_group(*session, task.room_id);
    if (key) epoch = key->epoch;
  }

  auto first_event = task.options.first_event ? task.options.first_event : uniform_first_event();
  asio::steady_timer timer(ex);
  // The presence timer's first tick was the announcement above.
  SteadyTime presence_due = Clock::now() + task.options.presence_period;
  // Due at once, so the first list of participants does not wait a whole tick period.
  SteadyTime tick_due = Clock::now();
  rtc::WatchReceiver<bool> lost = sfu.connection.connection_lost;
  // Set when the watch's sender has gone. The last value could then stay false for good, so the
  // flag makes the loop treat this as a lost connection too.
  bool lost_owner_gone = false;
  std::optional<std::string> pending_error;

  for (bool leaving = false; !leaving;) {
    const auto now = Clock::now();
    // The index is the event number used in the switch: control, presence, tick, connection loss.
    // A closed control channel counts as ready, so the loop wakes up and leaves instead of waiting
    // for messages that cannot come.
    const bool ready[4] = {task.control.size() > 0 || task.control.closed(), now >= presence_due, now >= tick_due,
                           lost_owner_gone || lost.current()};
    // A changing start keeps one event that is always ready from starving the others. With start 2
    // and events 0 and 3 ready, the search looks at 2, then 3, and takes 3. The remainder keeps
    // any number from a caller's first_event in range.
    const std::size_t start = first_event() % 4;
    std::optional<std::size_t> event;
    for (std::size_t i = 0; i < 4 && !event; ++i) {
      if (ready[(start + i) % 4]) event = (start + i) % 4;
    }
    if (!event) {
      // One timer serves both periods by waiting for the earlier one. The first of the three waits
      // to finish cancels the others, and nothing is handled here: the next round reads the clock
      // and the sources anew, and only try_recv takes a message off the channel.
      timer.expires_at(std::min(presence_due, tick_due));
      auto control_ready = task.control.ready();
      auto tick = timer.async_wait(asio::use_awaitable);
      auto lost_changed = lost.changed();
      auto any = std::move(control_ready) || std::move(tick) || std::move(lost_changed);
      auto woke = co_await std::move(any);
      // Index 2 is the connection watch; a false result means its sender is gone. The value itself
      // is judged in the next round.
      if (woke.index() == 2) {
        if (!std::get<2>(woke)) lost_owner_gone = true;
        (void)lost.borrow_and_update();
      }
      continue;
    }
    switch (*event) {
      case 0: {
        auto message = task.control.try_recv();
        // An empty result means the channel is closed with nothing left in it, which is handled
        // like a request to leave. The break only ends the switch; `leaving` ends the loop.
        if (!message || std::holds_alternative<LeaveRequest>(*message)) {
          leaving = true;
          break;
        }
        const auto& signal = std::get<crypto::CallSignal>(*message).value;
        if (const auto* gone = std::get_if<crypto::CallSignal::Leave>(&signal)) {
          // This removes the presence entry at once, yet participants_of goes on listing the
          // participant for as long as heard_recently returns them.
          presence.erase(gone->from);
        } else if (const auto* here = std::get_if<crypto::CallSignal::Presence>(&signal)) {
          seen_within_20s(presence, here->from, Clock::now());
        }
        // Invites and answers open direct links, which a room on the media server has none of.
        break;
      }
      case 1: {
        // Moved on before the send, so the time the message takes does not shift the schedule: due
        // at 8 s and sent by 9 s, the next presence is still due at 16 s.
        presence_due = next_due(presence_due, task.options.presence_period, now);
        auto sending = send_call_signal(presence_of(*session), session, task.room_id);
        co_await std::move(sending);
        break;
      }
      case 2: {
        tick_due = next_due(tick_due, task.options.tick_period, now);
        if (epoch) {
          auto key = session::load_conversation_group(*session, task.room_id);
          // Any different epoch replaces the key, not just a higher one. If the group cannot be
          // loaded, the current key stays in use and the next tick tries again.
          if (key && key->epoch != *epoch) {
            update_sfu_key_ring(sfu, key->epoch, key->key);
            epoch = key->epoch;
          }
        }
        // Taken once per tick, because each level is the peak since the previous list.
        LevelsValue levels = take_sfu_levels(sfu);
        // Read again after the key work, so that sound and presence are judged at the same,
        // current moment.
        const auto at = Clock::now();
        const std::vector<UserId> heard = heard_recently(*sfu.shared, at);
        task.report(room_report::Participants{participants_of(presence, heard, levels, *task.gains, at), levels.own});
        break;
      }
      case 3:
        // Kept until the final report; after a requested leave it is still empty, and Ended then
        // carries no error.
        pending_error = std::string(tr("core-run-sfu-room-2"));
        leaving = true;
        break;
    }
  }

  // The microphone and cameras stop before anything that may wait: the goodbye takes the MLS
  // lock and a node request, and the user has left already.
  media.reset();
  encoders.stop();
  crypto::CallSignal goodbye{crypto::CallSignal::Leave{crypto::call_uuid(task.room_id.bytes), session->user_id}};
  auto saying = send_call_signal(std::move(goodbye), session, task.room_id);
  co_await std::move(saying);
  auto leaving = leave_sfu(sfu.connection);
  co_await std::move(leaving);
  task.report(room_report::Ended{std::move(pending_error)});
}

// The volumes are loaded before the join, so the gains are ready when media of either kind start.
// The join ends in one of three ways: an error ends the room, an empty result leads to direct
// links, and a connection leads to run_sfu_room.
asio::awaitable<void> room_task(std::shared_ptr<RoomTask> task) {
  auto loading = load_peer_volumes(task->session->store, task->gains);
  co_await std::move(loading);
  auto joining = session::media_join(task->session, task->room_id, task->options.join);
  auto joined = co_await std::move(joining);
  if (!joined) {
    task->report(room_report::Ended{translated("core-spawn-room-1", joined.error())});
    co_return;
  }
  if (!*joined) {
    // The control receiver and the participants move out, but `task` itself stays in this frame
    // and with it `alive`, so the handle's task_over closes only after the mesh room has finished.
    auto meshing = run_mesh_room(MeshRoomTask{std::move(task->initial_participants), task->session, task->deafened,
                                              task->gains, task->wake, task->media_encrypted, task->muted,
                                              std::move(task->control), task->room_id, task->options});
    co_await std::move(meshing);
    co_return;
  }
  auto running = run_sfu_room(task, std::move(**joined));
  co_await std::move(running);
}

std::string json_bool(bool b) { return b ? "true" : "false"; }

// Runs detached, so it owns its text and session. `failure` is a bare pointer and must point to
// text that outlives the coroutine, such as a string literal.
asio::awaitable<void> send_marker(std::string text, session::SessionPtr session, UserId conversation_id,
                                  const char* failure) {
  auto sending = session::send_message(session, conversation_id, std::move(text));
  auto sent = co_await std::move(sending);
  if (!sent) std::fprintf(stderr, "%s%s\n", failure, sent.error().chain_text().c_str());
}

// The session is held by value, which keeps it alive while the save runs in the background. A
// failed save is only logged, and the gain already applied stays.
asio::awaitable<void> save_volume(session::SessionPtr session, UserId user, float volume) {
  auto saving = save_peer_volume(session->store, user, volume);
  auto saved = co_await std::move(saving);
  if (!saved) std::fprintf(stderr, "[room] громкость не сохранилась: %s\n", saved.error().chain_text().c_str());
}

}  // namespace

RoomHandle spawn_room(asio::any_io_executor executor, session::SessionPtr session, UserId room_id,
                      std::vector<UserId> initial_participants, RoomWake wake, RoomOptions options) {
  auto [control_tx, control_rx] = make_channel<RoomControl>();
  auto [alive_tx, alive_rx] = make_channel<std::monostate>();
  RoomHandle handle{.control = std::move(control_tx),
                    .muted = std::make_shared<std::atomic<bool>>(false),
                    .muted_before_deafen = nullptr,
                    .deafened = std::make_shared<std::atomic<bool>>(false),
                    .gains = std::make_shared<PeerGains>(),
                    .session = session,
                    .camera = CameraShared::camera(),
                    .screen = CameraShared::screen(),
                    .media_encrypted = std::make_shared<std::atomic<std::uint8_t>>(0),
                    .video = std::make_shared<RoomVideoSlot>(),
                    .room_id = room_id,
                    .executor = executor,
                    .task_over = std::make_shared<Receiver<std::monostate>>(std::move(alive_rx))};
  // The handle has taken its copies of the session and the shared objects by now, so the remaining
  // arguments can be moved. The task gets the receiving end of the control channel and the sending
  // end of the task_over channel.
  auto task = std::make_shared<RoomTask>(RoomTask{std::move(initial_participants), std::move(session),
                                                  handle.deafened, handle.gains, std::move(wake),
                                                  handle.media_encrypted, handle.muted, handle.camera, handle.screen,
                                                  handle.video, std::move(control_rx), room_id, std::move(options),
                                                  std::move(alive_tx)});
  asio::co_spawn(executor, room_task(std::move(task)), asio::detached);
  // The task is not given this flag, so it can be filled after the start; set_deafened and
  // copy_room_flags need it non-null.
  handle.muted_before_deafen = std::make_shared<std::atomic<bool>>(false);
  return handle;
}

void leave(RoomHandle& room) { (void)room.control.send(LeaveRequest{}); }

void deliver_signal(RoomHandle& room, crypto::CallSignal signal) { (void)room.control.send(std::move(signal)); }

std::optional<bool> media_encryption(const RoomHandle& room) {
  switch (room.media_encrypted->load()) {
    case 1:
      return true;
    case 2:
      return false;
    default:
      return std::nullopt;
  }
}

void set_muted(RoomHandle& room, bool off) {
  // Clears the flag directly instead of calling set_deafened, which would put the remembered
  // microphone state back over the choice being made here.
  if (!off && room.deafened->load()) room.deafened->store(false);
  room.muted->store(off);
}

void set_deafened(RoomHandle& room, bool off) {
  // Without this return a second switch-off would remember the mute that the first one caused.
  // Starting unmuted, the first call remembers false and mutes; a repeat would remember true, and
  // switching the sound on again would leave the microphone muted.
  if (off == room.deafened->load()) return;
  if (off) {
    room.muted_before_deafen->store(room.muted->load());
    room.muted->store(true);
  } else {
    room.muted->store(room.muted_before_deafen->load());
  }
  room.deafened->store(off);
}

void copy_room_flags(RoomHandle& to, const RoomHandle& from) {
  // The remembered state is copied as well, so a room taken over with its sound off restores the
  // right microphone state later. Plain stores are used because the setters would change the other
  // flags on the way.
  to.muted_before_deafen->store(from.muted_before_deafen->load());
  to.muted->store(from.muted->load());
  to.deafened->store(from.deafened->load());
}

void set_peer_volume(RoomHandle& room, UserId user, float volume) {
  set_peer_gain(*room.gains, user, volume);
  asio::co_spawn(room.executor, save_volume(room.session, user, volume), asio::detached);
}

std::string camera_marker(bool on) { return R"({"kind":"ravik.camera.v1","on":)" + json_bool(on) + "}"; }

std::string screen_share_marker(bool sharing) {
  return R"({"kind":"ravik.screen_share.v1","sharing":)" + json_bool(sharing) + "}";
}

void set_camera(RoomHandle& room, bool on) {
  // Keeps a repeated request from posting a second marker. The source is switched before the
  // marker is sent, so a failed message does not undo the switch.
  if (video_enabled(room.camera) == on) return;
  set_video_enabled(room.camera, on);
  asio::co_spawn(room.executor,
                 send_marker(camera_marker(on), room.session, room.room_id, "[room] маркер камеры не отправился: "),
                 asio::detached);
}

void set_screen_share(RoomHandle& room, bool on) {
  // Works like set_camera but on its own source, so camera and screen can be on together.
  if (video_enabled(room.screen) == on) return;
  set_video_enabled(room.screen, on);
  asio::co_spawn(room.executor,
                 send_marker(screen_share_marker(on), room.session, room.room_id,
                             "[room] маркер показа экрана не отправился: "),
                 asio::detached);
}

// The caller is not told of a failure, so the room loop simply goes on; a lost presence signal is
// made up for by the next one, a presence_period later.
asio::awaitable<void> send_call_signal(crypto::CallSignal signal, session::SessionPtr session, UserId conversation_id) {
  auto sending = session::send_message(session, conversation_id, crypto::encode_call_signal(signal));
  auto sent = co_await std::move(sending);
  if (!sent) std::fprintf(stderr, "[room] сигнал не отправился: %s\n", sent.error().chain_text().c_str());
}

}  // namespace ravik::voice
