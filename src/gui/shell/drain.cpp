// The event drain: the one place where the interface takes in what the backend reports.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "common/app_link.h"
#include "common/text.h"
#include "core/voice/video_source.h"
#include "crypto/primitives.h"
#include "core/wire/node_errors.h"
#include "gui/shell/app.h"
#include "gui/state/markup.h"
#include "gui/state/profiles.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace ev = backend::event;
namespace cmd = backend::command;

namespace {

// Formats in the language current at the call and returns a finished string, so a text stored this
// way keeps its language when the setting changes later.
std::string text_of(std::string_view id, std::initializer_list<MessageArg> args = {}) {
  return format_message(i18n::current_language(), id, args);
}

// Lives for one drain_events call and holds references only. `apply` looks at the current screen
// anew for each event and calls the on_login or on_chat overload for the event's type; on the
// recovery-phrase screen neither is called and the event is dropped. A handler may replace
// `app.screen`, which destroys the very form or state it was handed, so that assignment has to be
// its last use of either.
struct Drain {
  GuiApp& app;
  const Sender<backend::BackendCommand>& commands;
  WindowShell& window;

  // The outcome is ignored: a command that can't be sent doesn't stop the events after it from
  // being taken in.
  void send(backend::BackendCommand c) { (void)commands.send(std::move(c)); }

  // --- sign-in screen ---------------------------------------------------------------------

  void take_sign_in_result(LoginForm& form) {
    // Kept in the field through a failure; once signed in, neither stays in memory.
    for (std::string* secret : {&form.password, &form.phrase}) {
      // The wipe has to come first, because clear() only sets the length to zero and leaves the
      // bytes in the buffer, and the wipe needs the old length.
      crypto::wipe(secret->data(), secret->size());
      secret->clear();
    }
    // The trimmed address is what both on_login handlers build on: the profile key is made from
    // it, and later node information is accepted only if its address equals it.
    app.node_address = std::string(common::trim_unicode_space(form.node_address));
    // A link that is already waiting wins over the one typed in the form. A link to anything but
    // an invite is kept in `pending_link`, which GuiApp::take_in sends to the backend once the
    // chat screen is up.
    if (!app.pending_link) {
      std::string link(common::trim_unicode_space(form.invite_link));
      auto parsed = common::parse_app_link(link);
      if (parsed && !std::holds_alternative<common::link_target::Invite>(parsed->target)) app.pending_link = link;
    }
  }

  static std::vector<std::string> peer_names(const std::vector<ConversationEntry>& list) {
    std::vector<std::string> names;
    names.reserve(list.size());
    for (const auto& c : list) names.push_back(c.peer_name);
    return names;
  }

  void on_login(LoginForm& form, ev::SignedIn& e) {
    take_sign_in_result(form);
    send(cmd::FetchNodeInfo{app.node_address});
    // The names are copied out here, before the list is moved into the new state two statements
    // below.
    send(cmd::FetchDisplayNames{peer_names(e.conversations)});
    auto key = profile_key(app.node_address, e.username);
    auto state = ChatState::create(e.username, key, e.user_id, std::move(e.conversations));
    state->own_address = std::move(e.own_address);
    // The assignment destroys the sign-in screen and `form` with it, so nothing may read the form
    // after this.
    app.screen = ChatScreen{std::move(state)};
  }

  void on_login(LoginForm& form, ev::Registered& e) {
    take_sign_in_result(form);
    // RecoveryPhraseScreen declares a destructor and so has no implicit move: the screen gets a
    // copy, and the temporary wipes its own phrase as it goes. GuiApp::ui builds the ChatState
    // from this screen's fields when the user continues.
    app.screen = RecoveryPhraseScreen{std::move(e.recovery_phrase), std::move(e.username), std::move(e.own_address),
                                      std::move(e.conversations), e.user_id, false};
  }

  void on_login(LoginForm& form, ev::SignInRejected&) {
    form.busy = false;
    static constexpr std::string_view kTexts[] = {"gui-app-drain-events-1", "gui-app-drain-events-2",
                                                  "gui-app-drain-events-3"};
    // `last_request` picks the text directly: 0, 1 and 2 take the first, second and third. Any
    // larger value is held at 2, so the index can't leave the array.
    form.error = text_of(kTexts[std::min<std::size_t>(form.last_request, 2)]);
  }

  void on_login(LoginForm& form, ev::SignInFailed& e) {
    form.error = std::move(e.text);
    form.busy = false;
  }

  void on_login(LoginForm& form, ev::NodeInfoLoaded& e) {
    // Answers may come late. If the user changed the address from A to B, `probed_address` is
    // already B when the answer for A arrives, and it is dropped. An answer for the right address
    // without information clears what the form showed.
    if (e.node_address == form.probed_address) form.node_info = std::move(e.info);
  }

  // --- signed in --------------------------------------------------------------------------

  // A text from elsewhere (the backend's, the node's) shows as it came.
  void status(ChatState& s, std::string text, bool error) {
    s.status_text = std::move(text);
    // The message kept for an earlier status goes, so that it can't stand beside a text it did not
    // produce.
    s.status_message.reset();
    s.status_is_error = error;
  }

  // When the window can't tell, it counts as focused: new messages in the open conversation are
  // then not counted as unread, and no message notification is shown.
  bool focused() const { return window.focused().value_or(true); }

  // Prefers the display name over the plain peer name, and falls back to the program's name when
  // the conversation is not in the list.
  std::string conversation_title(const ChatState& s, const Uuid& conversation) {
    for (const auto& c : s.conversation_list) {
      if (c.conversation_id != conversation) continue;
      auto it = s.display_names_by_username.find(c.peer_name);
      return it != s.display_names_by_username.end() ? it->second : c.peer_name;
    }
    return "Ravik";
  }

  // A passed instant is not cleared, only compared, so it stops counting by itself without an
  // event from the backend.
  static bool dnd_active(const ChatState& s) {
    return s.dnd_until && std::chrono::system_clock::now() < *s.dnd_until;
  }

  // Relies on the store being sorted by ascending id. lower_bound stops at the first id not below
  // the one sought: among 3 and 7, a search for 5 lands on 7, hence the final comparison.
  static bool holds_message(const ChatState& s, const Uuid& conversation, std::int64_t id) {
    auto it = s.chat_messages.find(conversation);
    if (it == s.chat_messages.end()) return false;
    const MessageStore& list = it->second;
    auto at = std::lower_bound(list.begin(), list.end(), id, [](const ChatMessage& m, std::int64_t v) { return m.id < v; });
    return at != list.end() && at->id == id;
  }

  // Keeps the notes sorted by the message id they stand at and drops an exact repeat, so an event
  // that is reported twice leaves one note. Notes at the same id keep their order of arrival: with
  // notes at 5, 9 and 9, a new one at 9 goes to the end and one at 7 goes after the 5.
  static void insert_note(ChatState& s, const Uuid& conversation, std::int64_t id, KeptText text) {
    auto& notes = s.conversation_notes[conversation];
    for (const auto& n : notes) {
      if (n.first == id && n.second == text) return;
    }
    auto at = std::upper_bound(notes.begin(), notes.end(), id,
                               [](std::int64_t v, const auto& n) { return v < n.first; });
    notes.insert(at, {id, std::move(text)});
  }

  // The place for a note that belongs after everything loaded so far; 0 when the conversation has
  // no messages yet.
  static std::int64_t last_message_id(const ChatState& s, const Uuid& conversation) {
    auto it = s.chat_messages.find(conversation);
    return it == s.chat_messages.end() || it->second.empty() ? 0 : it->second.back().id;
  }

  // An unknown author counts as a mismatch. Edits, link previews and deletions are therefore taken
  // only after MessageAuthor has recorded who wrote the message; one that comes earlier is
  // dropped.
  static bool author_is(const ChatState& s, const Uuid& conversation, std::int64_t message, const Uuid& user) {
    auto c = s.message_authors.find(conversation);
    if (c == s.message_authors.end()) return false;
    auto m = c->second.find(message);
    return m != c->second.end() && m->second == user;
  }

  // The old texture is released before its entry is erased, because the entry holds the handle
  // needed for that. Without an image the entry just disappears, and the id has no picture. The
  // prefix keeps the texture names of the caches apart even for equal ids.
  void replace_texture(UuidMap<TextureId>& cache, std::string_view prefix, const Uuid& id,
                       const std::optional<backend::RgbaImage>& image) {
    auto it = cache.find(id);
    if (it != cache.end()) {
      window.release_texture(it->second);
      cache.erase(it);
    }
    if (image) cache[id] = window.load_rgba_texture(fmt::format("{}-{}", prefix, id.to_string()), *image);
  }

  void on_chat(ChatState& s, ev::NodeInfoLoaded& e) {
    // Information about a node other than the one signed in to, such as a late answer to the
    // sign-in form's question, is ignored.
    if (e.node_address != app.node_address) return;
    std::string_view base = e.node_address;
    while (base.ends_with('/')) base.remove_suffix(1);
    // Without information the links and the update offer go, while the voice defaults keep their
    // last values.
    if (!e.info) {
      s.node_doc_links.reset();
      s.update_offer.reset();
      return;
    }
    // All trailing slashes were stripped from the base, so the fallback pages get exactly one
    // slash before their name. An address given by the node itself is used as it is.
    s.node_doc_links = std::pair{e.info->rules_url.value_or(fmt::format("{}/rules.html", base)),
                                 e.info->privacy_url.value_or(fmt::format("{}/privacy.html", base))};
    s.node_voice_default = e.info->voice_encrypted_default;
    // The state's own setting wins when there is one, and the node's default fills in otherwise.
    // The result is negated: no own setting and a node default of true gives false here.
    s.calls_unencrypted_default = !s.voice_encrypted_default.value_or(s.node_voice_default);
    if (wire::compare_client_version(*e.info)) {
      s.update_offer = std::pair{e.info->version, e.info->install_url};
    } else {
      s.update_offer.reset();
    }
  }

  void on_chat(ChatState& s, ev::InfoText& e) {
    // A message with an id is preferred; the plain text is shown only when there is none.
    if (e.message) {
      set_status(s, std::move(*e.message), false);
    } else {
      status(s, std::move(e.text), false);
    }
  }
  void on_chat(ChatState& s, ev::ErrorText& e) {
    // Checked before the message, so an error that mentions an eviction, in whatever letter case,
    // shows as a removal from the chat even when it carries a message of its own.
    if (common::unicode_lower(e.text).find("evicted") != std::string::npos) {
      set_status(s, {"gui-removed-from-chat", {}}, true);
    } else if (e.message) {
      set_status(s, std::move(*e.message), true);
    } else {
      status(s, std::move(e.text), true);
    }
  }
  void on_chat(ChatState& s, ev::UserExists& e) { s.user_exists[std::move(e.username)] = e.exists; }
  // Works on two lists: the new one in the event and the last one in the state. Whether the
  // selection still exists is checked against the new list, and what has just been added is found
  // by comparing both, so the state's list must be replaced last.
  void on_chat(ChatState& s, ev::Conversations& e) {
    send(cmd::FetchDisplayNames{peer_names(e.conversations)});
    if (s.selected_conversation) {
      bool still = std::any_of(e.conversations.begin(), e.conversations.end(),
                               [&](const auto& c) { return c.conversation_id == *s.selected_conversation; });
      if (!still) s.selected_conversation.reset();
    }
    // The conversation just started is the one this list brings that the last did not: it opens,
    // in place of whatever the main area showed.
    if (std::exchange(s.conversation_start_pending, false)) {
      // The pending flag is spent by this list even if it brings nothing new. When several
      // conversations are new, the first in the list's order opens.
      for (const auto& c : e.conversations) {
        const bool known = std::any_of(s.conversation_list.begin(), s.conversation_list.end(),
                                       [&](const auto& old) { return old.conversation_id == c.conversation_id; });
        if (known) continue;
        s.selected_conversation = c.conversation_id;
        s.open_server.reset();
        break;
      }
    }
    s.conversation_list = std::move(e.conversations);
  }
  // Matters only when the open conversation is among those named; the list itself is left for a
  // Conversations event to replace. The room is only asked to close here, and its state goes when
  // RoomLeft arrives.
  void on_chat(ChatState& s, ev::RemovedFromConversations& e) {
    if (!s.selected_conversation) return;
    auto open = *s.selected_conversation;
    if (std::find(e.conversation_ids.begin(), e.conversation_ids.end(), open) == e.conversation_ids.end()) return;
    if (s.room && s.room->conversation_id == open) send(cmd::LeaveRoom{});
    s.selected_conversation.reset();
    set_status(s, {"gui-removed-from-chat", {}}, true);
  }

  void on_chat(ChatState& s, ev::NewMessages& e) {
    const Uuid& conv = e.conversation_id;
    bool is_focused = focused();
    // Both conditions are needed: the open conversation behind another window counts as unseen,
    // and so does a different conversation while the window has the focus.
    bool seen = s.selected_conversation == conv && is_focused;
    if (!e.messages.empty() && !seen) {
      std::uint64_t count = 0;
      const ChatMessage* newest = nullptr;
      for (const auto& m : e.messages) {
        // Own messages and those already held don't count as new. This must run before the merge
        // below, after which every message of the event would be held and the count would be 0.
        if (backend::is_own_text(m.text) || holds_message(s, conv, m.id)) continue;
        ++count;
        newest = &m;
      }
      if (count > 0) notify_new(s, e, count, *newest, is_focused);
    }
    auto& times = s.chat_message_times[conv];
    auto now = local_now();
    // try_emplace keeps a time already known, so a message that arrives again doesn't jump to the
    // present. The local time is provisional: MessageTimes overwrites it.
    for (const auto& m : e.messages) times.try_emplace(m.id, now);
    // A message the list already holds (one that came back by two paths, the answer to its post
    // and a fetch) takes the place of the one shown instead of being shown twice.
    s.chat_messages[conv].merge(std::move(e.messages));
  }

  // The tests go from the weakest effect to the strongest. The unread count rises in every case,
  // then mute, mentions-only, do-not-disturb and focus can each end it, then the window asks for
  // attention, and only `notify` lets a desktop notification through. Three messages in a muted
  // conversation add 3 to its count and do nothing else. `count` must be above zero, since
  // `newest` is the last message counted.
  void notify_new(ChatState& s, const ev::NewMessages& e, std::uint64_t count, const ChatMessage& newest,
                  bool is_focused) {
    const Uuid& conv = e.conversation_id;
    s.unread_counts[conv] += count;
    if (s.muted_conversations.contains(conv)) return;
    if (s.mention_only_conversations.contains(conv) && !e.mentions_me) return;
    // A do-not-disturb instant that has passed no longer holds anything back.
    if (dnd_active(s) || is_focused) return;
    window.request_attention(Attention::Informational);
    if (!s.notify) return;
    std::string body;
    // With text allowed, only the newest message is previewed, however many came. Otherwise the
    // body reveals no content: one fixed text for a single message, and one with the number for
    // more.
    if (s.notify_text) {
      body = message_preview(newest.text);
    } else if (count == 1) {
      body = text_of("gui-app-drain-events-5");
    } else {
      body = text_of("gui-app-drain-events-4", {{"incoming", static_cast<double>(count)}});
    }
    notify_or_log(app.notifier(), conversation_title(s, conv), body, conv);
  }

  void on_chat(ChatState& s, ev::HistoryMessages& e) {
    s.chat_messages[e.conversation_id].merge(std::move(e.messages));
    // The answer ends the request for earlier messages even if it brought none, so that another
    // can be made. Without `earlier_before` the conversation's mark is erased too.
    s.earlier_asked.erase(e.conversation_id);
    if (e.earlier_before) {
      s.earlier_stored[e.conversation_id] = *e.earlier_before;
    } else {
      s.earlier_stored.erase(e.conversation_id);
    }
  }
  void on_chat(ChatState& s, ev::MessageTimes& e) {
    auto& times = s.chat_message_times[e.conversation_id];
    for (const auto& [id, text] : e.times) {
      // A missing or unreadable time leaves the one already there, which may be the local arrival
      // time set by NewMessages.
      if (!text) continue;
      if (auto t = parse_rfc3339(*text)) times[id] = to_local(t->instant);
    }
  }
  void on_chat(ChatState& s, ev::RoomSpeakers& e) { s.room_speakers[e.conversation_id] = std::move(e.user_ids); }
  void on_chat(ChatState& s, ev::RoomConnected& e) {
    // The user may have left or changed rooms meanwhile; an event for a room other than the
    // current one must not mark that one as connected.
    if (!s.room || s.room->conversation_id != e.conversation_id) return;
    s.room->connected = true;
    s.room->encrypted = e.encrypted;
  }
  void on_chat(ChatState& s, ev::VoiceUnencryptedConversations& e) {
    s.voice_unencrypted = UuidSet(e.conversation_ids.begin(), e.conversation_ids.end());
  }
  void on_chat(ChatState& s, ev::VoiceEncryptionChanged& e) {
    if (e.encrypted) {
      s.voice_unencrypted.erase(e.conversation_id);
    } else {
      s.voice_unencrypted.insert(e.conversation_id);
    }
  }
  void on_chat(ChatState& s, ev::CallModeNote& e) {
    KeptText text;
    if (e.author_id == s.own_user_id) {
      text = {e.encrypted ? "gui-voice-note-mine-on" : "gui-voice-note-mine-off", {}};
    } else {
      std::string name;
      // The author's display name comes first, then the peer name of the conversation. If neither
      // is known the name stays empty and the note is added all the same.
      if (auto it = s.display_names.find(e.author_id); it != s.display_names.end()) {
        name = it->second;
      } else {
        for (const auto& c : s.conversation_list) {
          if (c.conversation_id == e.conversation_id) name = c.peer_name;
        }
      }
      text = {e.encrypted ? "gui-voice-note-on" : "gui-voice-note-off", {{"a", name}}};
    }
    insert_note(s, e.conversation_id, e.message_id, std::move(text));
  }
  void on_chat(ChatState& s, ev::IncomingCall& e) {
    std::string name = conversation_title(s, e.conversation_id);
    // Unlike a new message, a call is announced even when the window has the focus; only a muted
    // conversation or do-not-disturb silences it, status line included.
    if (s.muted_conversations.contains(e.conversation_id) || dnd_active(s)) return;
    set_status(s, {"gui-call-incoming", {{"name", name}}}, false);
    window.request_attention(Attention::Critical);
    if (!s.notify) return;
    auto shown = app.notifier().show(name, text_of("gui-call-incoming-body"), e.conversation_id);
    if (!shown) fmt::print(stderr, "[notify] уведомление не показано: {}\n", shown.error().text());
  }
  void on_chat(ChatState& s, ev::RoomJoined& e) {
    if (!s.room || s.room->conversation_id != e.conversation_id) return;
    auto& room = *s.room;
    // A camera source is present only if this room was joined before, which is how a rejoin is
    // told from a first join.
    if (room.camera) {
      // A rejoin: the old connection and its pictures are gone, and the capture threads fed the
      // old sources; their buttons show off until the user turns them on again.
      room.camera_capture.reset();
      // Both captures are let go before the join call, and the new sources are stored only after
      // it, so no old capture thread is still at work when they take their place.
      room.screen_capture.reset();
      join_stopped_capture_threads();
      room.connected = false;
      room.encrypted.reset();
      // The handles exist only in this map, so each texture is released before the map is cleared.
      for (auto& [key, tex] : room.video_textures) window.release_texture(tex.texture);
      room.video_textures.clear();
    }
    room.video = std::move(e.video);
    room.levels = std::move(e.levels);
    room.camera = std::move(e.camera);
    room.screen = std::move(e.screen);
    const char* pattern = std::getenv("RAVIK_VIDEO_TEST_PATTERN");
    // With the variable set to exactly "1", the camera source is marked ready at once, without the
    // user turning the camera on.
    if (pattern != nullptr && std::string_view(pattern) == "1" && room.camera) voice::mark_video_ready(room.camera);
  }
  void on_chat(ChatState& s, ev::RoomUpdate& e) {
    if (!s.room || s.room->conversation_id != e.conversation_id) return;
    const auto now = std::chrono::steady_clock::now();
    // Whoever is in the old list but not in the new one gets the present as the time of departure.
    // The comparison needs both lists, so it comes before the new one is moved in.
    for (const auto& before : s.room->participants) {
      const bool stays = std::any_of(e.participants.begin(), e.participants.end(),
                                     [&](const auto& p) { return p.user_id == before.user_id; });
      if (!stays) s.room->departed[before.user_id] = now;
    }
    s.room->participants = std::move(e.participants);
    s.room->own_level = e.own_level;
  }
  void on_chat(ChatState& s, ev::RoomLeft& e) {
    // The room is torn down only if it is the one shown, but the status below is set in either
    // case. Textures are released while the map still holds them; reset() then destroys the room,
    // and the join call follows it.
    if (s.room && s.room->conversation_id == e.conversation_id) {
      for (auto& [key, tex] : s.room->video_textures) window.release_texture(tex.texture);
      s.room.reset();
      join_stopped_capture_threads();
    }
    if (e.error) {
      status(s, std::move(*e.error), true);
    } else {
      set_status(s, {"gui-app-drain-events-11", {}}, false);
    }
  }
  void on_chat(ChatState& s, ev::ConversationMembers& e) {
    for (const auto& m : e.members) {
      s.display_names[m.user_id] = m.username;
      if (m.user_id == s.own_user_id) s.own_roles[e.conversation_id] = m.role;
    }
    // More than two members make a conversation a group, and nothing here takes that back: one
    // that shrinks from 3 to 2 members stays a group.
    if (e.members.size() > 2) s.group_conversations.insert(e.conversation_id);
    if (s.members_panel && s.members_panel->conversation_id == e.conversation_id) {
      s.members_panel->members = std::move(e.members);
    }
  }
  void on_chat(ChatState& s, ev::DisplayNames& e) {
    for (auto& [id, name] : e.names) s.display_names[id] = std::move(name);
  }
  void on_chat(ChatState& s, ev::OwnDisplayName& e) {
    // An absent name empties the own name but leaves the entry in `display_names` as it was. The
    // name is moved out last, after both copies are made.
    s.own_display_name = e.name.value_or("");
    if (e.name) s.display_names[s.own_user_id] = *e.name;
    s.display_name_edit = std::move(e.name);
  }
  void on_chat(ChatState& s, ev::UsernameDisplayNames& e) {
    s.display_names_by_username = std::move(e.names);
    // The map has just been replaced, so the entry for the user's own name is written again each
    // time. conversation_title reads this map, and so a conversation with oneself shows under the
    // notes label.
    s.display_names_by_username[s.username] = text_of("gui-self-notes-label");
  }
  void on_chat(ChatState& s, ev::SafetyNumber& e) {
    // The question may have moved on to another user since; an answer for the earlier one is
    // dropped and the request stays open.
    if (s.safety_number.username != e.username) return;
    s.safety_number.number = std::move(e.number);
    s.safety_number.requested = false;
  }
  void on_chat(ChatState& s, ev::ConversationJoinRequests& e) {
    if (s.members_panel && s.members_panel->conversation_id == e.conversation_id) {
      s.members_panel->join_requests = std::move(e.requests);
    }
  }
  void on_chat(ChatState& s, ev::ConversationLink& e) {
    if (s.members_panel && s.members_panel->conversation_id == e.conversation_id) s.members_panel->link = std::move(e.link);
  }
  // The settings panel if it is open for this server, else null. Answers for a panel that was
  // closed or switched to another server are dropped this way. The pointer holds only until
  // `server_settings` is reset or replaced.
  ServerSettingsPanel* panel_for(ChatState& s, const Uuid& server) {
    return s.server_settings && s.server_settings->server_id == server ? &*s.server_settings : nullptr;
  }
  void on_chat(ChatState& s, ev::Servers& e) {
    // Each list of servers asks for the channels of every server in it, and those answers fill
    // `server_channels`. The settings panel below closes when its server is no longer listed.
    for (const auto& server : e.servers) send(cmd::FetchServerChannels{server.id});
    if (s.server_settings) {
      bool kept = std::any_of(e.servers.begin(), e.servers.end(),
                              [&](const auto& v) { return v.id == s.server_settings->server_id; });
      if (!kept) s.server_settings.reset();
    }
    s.servers = std::move(e.servers);
  }
  void register_channel(ChatState& s, const Uuid& server, const Uuid& channel, bool is_private) {
    s.channel_server[channel] = server;
    s.private_channels[channel] = is_private;
  }
  void on_chat(ChatState& s, ev::ServerChannels& e) {
    // The lookups by channel are filled before the list is moved away.
    for (const auto& c : e.channels) register_channel(s, e.server_id, c.id, c.is_private);
    s.server_channels[e.server_id] = std::move(e.channels);
  }
  void on_chat(ChatState& s, ev::ServerCategories& e) {
    s.server_categories[e.server_id] = ChannelCategories{std::move(e.categories), std::move(e.channel_categories)};
  }
  void on_chat(ChatState& s, ev::AdminPanel& e) { s.admin_snapshot = std::move(e.snapshot); }
  void on_chat(ChatState& s, ev::AdminLink& e) { s.admin_invite_link = std::move(e.link); }
  void on_chat(ChatState& s, ev::ChannelSlowModes& e) {
    // The old values of the server's known channels go first, so a channel the event doesn't name
    // loses its limit: one that had 30 seconds and is missing here has none afterwards.
    if (auto it = s.server_channels.find(e.server_id); it != s.server_channels.end()) {
      for (const auto& c : it->second) s.channel_slow_modes.erase(c.id);
    }
    for (const auto& [id, secs] : e.seconds) s.channel_slow_modes[id] = secs;
  }
  void on_chat(ChatState& s, ev::ServerEmojis& e) { s.server_emojis[e.server_id] = std::move(e.emojis); }
  void on_chat(ChatState& s, ev::ServerStickers& e) { s.server_stickers[e.server_id] = std::move(e.stickers); }
  void on_chat(ChatState& s, ev::EmojiImage& e) { replace_texture(s.emoji_textures, "emoji", e.emoji_id, e.image); }
  void on_chat(ChatState& s, ev::StickerImage& e) {
    replace_texture(s.sticker_textures, "sticker", e.sticker_id, e.image);
    // The bubble draws a sticker to its picture's proportions.
    if (e.image) s.texture_sizes[s.sticker_textures[e.sticker_id]] = {e.image->width, e.image->height};
  }
  void on_chat(ChatState& s, ev::UserAvatar& e) { replace_texture(s.user_avatars, "user-avatar", e.user_id, e.image); }
  void on_chat(ChatState& s, ev::ServerAvatar& e) {
    replace_texture(s.server_avatars, "server-avatar", e.server_id, e.image);
  }
  void on_chat(ChatState& s, ev::ServerCreated& e) {
    // Builds the entry from what is known at creation, so the new server and its first channel can
    // open at once. The next Servers event replaces it with the node's own data.
    wire::ServerSummary summary;
    summary.id = e.server_id;
    summary.name = std::move(e.server_name);
    summary.is_owner = true;
    summary.voice_encrypted_default = true;
    s.servers.push_back(std::move(summary));
    register_channel(s, e.server_id, e.channel_id, false);
    s.server_channels[e.server_id].push_back({e.channel_id, std::move(e.channel_name), false});
    s.selected_conversation = e.channel_id;
    s.open_server = e.server_id;
  }
  void on_chat(ChatState& s, ev::ChannelCreated& e) {
    register_channel(s, e.server_id, e.channel_id, e.is_private);
    s.server_channels[e.server_id].push_back({e.channel_id, std::move(e.name), e.is_private});
    s.selected_conversation = e.channel_id;
    s.open_server = e.server_id;
  }
  void on_chat(ChatState& s, ev::ServerMembers& e) {
    for (const auto& m : e.members) {
      s.display_names[m.user_id] = m.display_name.value_or(m.username);
      if (m.user_id == s.own_user_id) {
        // An owner may do both whatever the bits say. For others each right is one bit:
        // permissions of 0x14 give both, 0x4 only the channels, 0x10 only the messages.
        s.may_manage_channels[e.server_id] = m.is_owner || (m.permissions & 0x4) != 0;
        s.may_moderate_messages[e.server_id] = m.is_owner || (m.permissions & 0x10) != 0;
      }
    }
    if (auto* p = panel_for(s, e.server_id)) p->members = std::move(e.members);
  }
  void on_chat(ChatState& s, ev::ServerRoles& e) {
    if (auto* p = panel_for(s, e.server_id)) p->roles = std::move(e.roles);
  }
  void on_chat(ChatState& s, ev::ServerJoinRequests& e) {
    if (auto* p = panel_for(s, e.server_id)) p->join_requests = std::move(e.requests);
  }
  void on_chat(ChatState& s, ev::ServerInviteLink& e) {
    if (auto* p = panel_for(s, e.server_id)) p->invite_link = std::move(e.link);
  }
  void on_chat(ChatState& s, ev::ModerationLists& e) {
    auto* p = panel_for(s, e.server_id);
    if (!p) return;
    // Each list is optional, and an absent one leaves what the panel shows, so an event may bring
    // just one of the three.
    if (e.bans) p->bans = std::move(*e.bans);
    if (e.log) p->moderation_log = std::move(*e.log);
    if (e.invites) p->invites = std::move(*e.invites);
  }
  void on_chat(ChatState& s, ev::Reports& e) {
    if (auto* p = panel_for(s, e.server_id)) p->reports = std::move(e.reports);
  }
  void on_chat(ChatState& s, ev::ConversationPeer& e) {
    s.conversation_peers[e.conversation_id] = std::pair{e.direct, e.user_id};
  }
  void on_chat(ChatState& s, ev::PinnedMessage& e) { s.pinned_messages[e.conversation_id] = e.message_id; }
  void on_chat(ChatState& s, ev::Reaction& e) {
    // The lookup creates the levels it misses, and removing the last user leaves an empty set
    // behind. An entry for an emoji is therefore no proof that anyone still reacts with it.
    auto& users = s.reactions[e.conversation_id][e.message_id][e.emoji];
    if (e.added) {
      users.insert(e.user_id);
    } else {
      users.erase(e.user_id);
    }
  }
  // Asked for every 2 s while a conversation is open: an answer like the last one changes nothing.
  bool unchanged(const ev::TypingUsers& e) const { return same_users(&ChatState::typing_users, e.conversation_id, e.user_ids); }
  bool unchanged(const ev::Presence& e) const { return same_users(&ChatState::online_users, e.conversation_id, e.user_ids); }
  // Chosen for all other events, because the two overloads above match their types without a
  // template and so take precedence.
  template <class E>
  bool unchanged(const E&) const {
    return false;
  }
  // Compares the stored list with the answer, order included, so the same users in another order
  // count as a change. So does the first answer for a conversation, even an empty one, since
  // nothing is stored yet.
  template <class Map>
  bool same_users(Map ChatState::*member, const Uuid& conversation, const std::vector<Uuid>& users) const {
    const auto* chat = std::get_if<ChatScreen>(&app.screen);
    if (chat == nullptr) return false;
    const auto& map = (*chat->state).*member;
    auto it = map.find(conversation);
    return it != map.end() && it->second == users;
  }
  void on_chat(ChatState& s, ev::TypingUsers& e) { s.typing_users[e.conversation_id] = std::move(e.user_ids); }
  void on_chat(ChatState& s, ev::Presence& e) { s.online_users[e.conversation_id] = std::move(e.user_ids); }
  void on_chat(ChatState& s, ev::NotificationLevels& e) {
    // The event carries the full set of levels, so both sets start empty. A conversation with any
    // other level, or none, ends up in neither and notifies normally.
    s.muted_conversations.clear();
    s.mention_only_conversations.clear();
    for (const auto& [id, level] : e.levels) {
      if (level == "none") s.muted_conversations.insert(id);
      if (level == "mentions") s.mention_only_conversations.insert(id);
    }
  }
  void on_chat(ChatState& s, ev::DoNotDisturb& e) {
    // Cleared first, so an absent or unreadable time means do-not-disturb is off rather than left
    // at the old instant.
    s.dnd_until.reset();
    if (!e.until) return;
    if (auto t = parse_rfc3339(*e.until)) s.dnd_until = std::chrono::floor<std::chrono::seconds>(t->instant);
  }
  void on_chat(ChatState& s, ev::BlockedUsers& e) { s.blocked_users = std::move(e.users); }
  void on_chat(ChatState& s, ev::Devices& e) {
    s.devices = std::move(e.devices);
    s.own_device_id = e.this_device;
    // A disconnection waiting for confirmation is dropped, since it was asked about the earlier
    // list.
    s.device_pending_disconnect.reset();
  }
  void on_chat(ChatState& s, ev::AudioDevices& e) {
    s.audio_inputs = std::move(e.inputs);
    s.audio_outputs = std::move(e.outputs);
  }
  void on_chat(ChatState& s, ev::HistoryRequests& e) {
    // Only a longer list brings a dismissed banner back: dismissed with 2 requests, it returns at
    // 3 but stays hidden when 2 others take their place. The old length is needed, so this
    // precedes the move.
    if (e.requests.size() > s.history_requests.size()) s.history_requests_dismissed = false;
    s.history_requests = std::move(e.requests);
  }
  void on_chat(ChatState& s, ev::NewDevice& e) {
    // An own device raises the banner of render_chat_new_device_banner; another user's only leaves
    // a note after the last message loaded.
    if (e.own) {
      s.new_own_device = true;
      return;
    }
    insert_note(s, e.conversation_id, last_message_id(s, e.conversation_id),
                {"gui-app-drain-events-7", {{"username", e.username}}});
  }
  void on_chat(ChatState& s, ev::ContactKeyChanged& e) {
    insert_note(s, e.conversation_id, last_message_id(s, e.conversation_id),
                {"gui-app-drain-events-8", {{"username", e.username}}});
  }
  void on_chat(ChatState& s, ev::PasswordChanged& e) {
    s.password_change_in_progress = false;
    // On an error the form stays open with its fields filled, so the user can correct them; only
    // success closes and empties it.
    if (e.error) {
      s.password_message = std::move(*e.error);
      s.password_message_is_error = true;
      return;
    }
    s.password_form_open = false;
    s.password_current.clear();
    s.password_new.clear();
    s.password_repeat.clear();
    s.password_message = text_of("gui-app-drain-events-9");
    s.password_message_is_error = false;
  }
  void on_chat(ChatState& s, ev::AccountDeleted& e) {
    if (e.error) {
      s.deletion_in_progress = false;
      s.deletion_message = std::move(*e.error);
      return;
    }
    // The backend removed the profile's folder before it reported the deletion.
    LoginScreen login;
    // Everything the new form needs from `s` is copied first, because the assignment to
    // `app.screen` destroys the state.
    login.form.node_address = app.node_address;
    login.form.error = text_of("gui-app-drain-events-10", {{"username", s.username}});
    app.screen = std::move(login);  // drops `s`
  }
  void on_chat(ChatState& s, ev::AccountKeyChanged&) {
    LoginScreen login;
    login.form.node_address = app.node_address;
    login.form.username = s.username;
    login.form.error = text_of("gui-account-key-changed");
    // Destroys `s` as well, so the username and the texts were set before it. Unlike after a
    // deletion, the username is kept for the next sign-in.
    app.screen = std::move(login);
  }
  void on_chat(ChatState& s, ev::HistoryTransferStatus& e) {
    s.history_status = std::move(e.text);
    s.history_finished = e.finished;
  }
  // False means offered but not answered; render_history_banners_offer then shows its two buttons.
  void on_chat(ChatState& s, ev::HistoryOfferAvailable&) { s.history_offer = false; }
  void on_chat(ChatState& s, ev::MessagesCleared&) {
    s.chat_messages.clear();
    // The marks for loading earlier messages refer to the messages just dropped, and an open
    // request would otherwise seem to be still under way.
    s.earlier_stored.clear();
    s.earlier_asked.clear();
  }
  void on_chat(ChatState& s, ev::MessageAuthor& e) {
    // Makes later edits, previews and deletions of this message possible, as author_is looks here.
    s.message_authors[e.conversation_id][e.message_id] = e.author_id;
    // The typing that was shown has ended in this message.
    if (auto it = s.typing_users.find(e.conversation_id); it != s.typing_users.end()) std::erase(it->second, e.author_id);
  }
  void on_chat(ChatState& s, ev::MessageEdited& e) {
    // Only the recorded author may change the text. The message must also be loaded: an edit of
    // one that isn't leaves no trace, not even the edited mark.
    if (!author_is(s, e.conversation_id, e.message_id, e.editor_id)) return;
    auto it = s.chat_messages.find(e.conversation_id);
    if (it == s.chat_messages.end()) return;
    MessageStore& list = it->second;
    auto at = std::lower_bound(list.begin(), list.end(), e.message_id,
                               [](const ChatMessage& m, std::int64_t v) { return m.id < v; });
    if (at == list.end() || at->id != e.message_id) return;
    const auto index = static_cast<std::size_t>(at - list.begin());
    // The text is changed through edit_from, which takes the position as an index, so the iterator
    // is turned into one first.
    list.edit_from(index)[index].text = std::move(e.text);
    s.edited_messages[e.conversation_id].insert(e.message_id);
  }
  void on_chat(ChatState& s, ev::LinkPreview& e) {
    if (!author_is(s, e.conversation_id, e.message_id, e.author_id)) return;
    s.link_previews[e.conversation_id][e.message_id] = std::move(e.preview);
  }
  void on_chat(ChatState& s, ev::MessageDeleted& e) {
    if (!author_is(s, e.conversation_id, e.message_id, e.deleter_id)) return;
    // The message stays in the list and is only marked as deleted.
    s.deleted_messages[e.conversation_id].insert(e.message_id);
  }
  void on_chat(ChatState& s, ev::ReportSent&) { set_status(s, {"gui-app-drain-events-6", {}}, false); }
  void on_chat(ChatState& s, ev::ModeratedDeletes& e) {
    // No author is checked here, unlike in MessageDeleted, since these deletions need not come
    // from the one who wrote the message.
    auto& set = s.deleted_messages[e.conversation_id];
    set.insert(e.message_ids.begin(), e.message_ids.end());
  }
  void on_chat(ChatState& s, ev::ReplyTo& e) { s.reply_targets[e.conversation_id][e.message_id] = e.reply_to; }
  // Follows a message on its way out by its queue id. A first report inserts it in id order, later
  // ones update it, and kGone removes it.
  void on_chat(ChatState& s, ev::Outgoing& e) {
    auto& list = s.outgoing[e.conversation_id];
    auto it = std::find_if(list.begin(), list.end(), [&](const ChatState::OutgoingMessage& m) { return m.queued_id == e.queued_id; });
    if (e.state == ev::Outgoing::State::kGone) {
      if (it != list.end()) list.erase(it);
      // Also removes the empty list that the lookup above creates when kGone names a conversation
      // with nothing queued. `list` is dangling after this, hence the return.
      if (list.empty()) s.outgoing.erase(e.conversation_id);
      return;
    }
    if (it == list.end()) {
      it = list.insert(std::upper_bound(list.begin(), list.end(), e.queued_id,
                                        [](std::int64_t id, const ChatState::OutgoingMessage& m) { return id < m.queued_id; }),
                       ChatState::OutgoingMessage{e.queued_id, {}, false});
    }
    // A report without text changes only the state and keeps the text given earlier.
    if (!e.text.empty()) it->text = std::move(e.text);
    it->not_sent = e.state == ev::Outgoing::State::kNotSent;
  }
  void on_chat(ChatState& s, ev::StrayMembers& e) {
    if (e.usernames.empty()) {
      s.stray_members.erase(e.conversation_id);
    } else {
      s.stray_members[e.conversation_id] = std::move(e.usernames);
    }
  }

  // Sign-in events on the chat screen, and chat events on the sign-in screen, are dropped.
  template <class E>
  void on_login(LoginForm&, E&) {}
  // There is no catch-all for the chat screen, so each event type needs an overload, even an empty
  // one, for the visit in `apply` to compile.
  void on_chat(ChatState&, ev::SignedIn&) {}
  void on_chat(ChatState&, ev::Registered&) {}
  void on_chat(ChatState&, ev::SignInRejected&) {}
  void on_chat(ChatState&, ev::SignInFailed&) {}

  // What the answers of the periodic refresh set, to tell whether one changed anything once it
  // is taken in (it is taken in all the same: its handler may ask for more). Any other event
  // counts as a change.
  std::monostate watched(const ChatState&, const auto&) const { return {}; }
  // Returns copies, because `apply` compares them with the state after the handler has run;
  // references would only compare the state with itself. Each overload has to name the shown
  // fields its handler sets: a change to one left out would not by itself bring a new frame.
  auto watched(const ChatState& s, const ev::Conversations&) const {
    return std::tuple{s.conversation_list, s.selected_conversation, s.open_server};
  }
  auto watched(const ChatState& s, const ev::NotificationLevels&) const {
    return std::pair{s.muted_conversations, s.mention_only_conversations};
  }
  auto watched(const ChatState& s, const ev::DoNotDisturb&) const { return s.dnd_until; }
  auto watched(const ChatState& s, const ev::VoiceUnencryptedConversations&) const { return s.voice_unencrypted; }
  auto watched(const ChatState& s, const ev::UsernameDisplayNames&) const { return s.display_names_by_username; }
  auto watched(const ChatState& s, const ev::DisplayNames&) const { return s.display_names; }
  auto watched(const ChatState& s, const ev::NodeInfoLoaded&) const {
    return std::tuple{s.node_doc_links, s.node_voice_default, s.calls_unencrypted_default, s.update_offer};
  }

  // False when the event left everything as it was.
  bool apply(backend::BackendEvent& event) {
    return std::visit(
        [&](auto& e) {
          // Asked before any handler runs, because the handlers move the contents out of the
          // event.
          if (unchanged(e)) return false;
          if (auto* login = std::get_if<LoginScreen>(&app.screen)) {
            on_login(login->form, e);
          } else if (auto* chat = std::get_if<ChatScreen>(&app.screen)) {
            ChatState& s = *chat->state;
            [[maybe_unused]] const auto before = watched(s, e);
            on_chat(s, e);
            // The second call uses only the type of `e`, whose contents may be gone by now. For
            // events without a watched value this line is not compiled in, which matters for the
            // handlers that replace the screen: `s` no longer exists after them. An event given a
            // `watched` overload must therefore never replace the screen.
            if constexpr (!std::is_same_v<std::decay_t<decltype(before)>, std::monostate>) return !(watched(s, e) == before);
          }
          // Reached also by events that a screen ignores; they cost one needless frame at worst.
          return true;
        },
        event);
  }
};

}  // namespace

bool drain_events(GuiApp& app, const Sender<backend::BackendCommand>& commands, WindowShell& window) {
  Drain d{app, commands, window};
  // In the loop `apply` stands left of `||` so that it runs for every event; the other way round,
  // the first change would stop all later events from being applied. The screen is looked up per
  // event, so what follows a sign-in in the same queue already reaches the chat.
  bool changed = false;
  while (auto event = app.events.try_recv()) changed = d.apply(*event) || changed;
  return changed;
}

}  // namespace ravik::gui
