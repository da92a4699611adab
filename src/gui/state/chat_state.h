#pragma once
// Everything the signed-in window keeps: who the user is, what the backend reported, what is open,
// and the profile's settings. Built at sign-in, changed by the event drain and the screens.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.h"
#include "common/link_preview.h"
#include "common/uuid.h"
#include "core/wire/moderation_records.h"
#include "core/wire/node_records.h"
#include "core/wire/server_records.h"
#include "core/wire/uuid_hash.h"
#include "gui/state/capture.h"
#include "gui/state/composer_state.h"
#include "gui/state/message_store.h"
#include "gui/state/palette.h"
#include "gui/state/platform.h"
#include "gui/state/time_text.h"
#include "gui/state/video_key.h"
#include "gui/state/window.h"
#include "gui/backend/events.h"

namespace ravik::voice {
class AudioPlayback;
}  // namespace ravik::voice

namespace ravik::gui {

class FileDialogs;
using common::Uuid;
using backend::ChatMessage;
using backend::ConversationEntry;
template <class V>
using UuidMap = std::unordered_map<Uuid, V, wire::UuidHash>;
using UuidSet = std::unordered_set<Uuid, wire::UuidHash>;

// The texture of a call video tile and the picture number it shows: the picture's size, the
// texture's own (the picture made as small as the tile was drawn) and the tile's size in pixels
// when it was last drawn (0 before).
struct VideoTexture {
  TextureId texture = 0;
  std::uint64_t sequence = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t texture_width = 0, texture_height = 0;
  std::uint32_t drawn_width = 0, drawn_height = 0;
};
using VideoTextures = std::unordered_map<VideoKey, VideoTexture, VideoKeyHash>;

// The voice room as the interface sees it.
struct RoomUiState {
  Uuid conversation_id;
  bool connected = false;
  std::optional<bool> encrypted;  // none: not yet reported
  std::shared_ptr<voice::RoomVideoSlot> video;
  std::shared_ptr<voice::RoomLevels> levels;
  std::shared_ptr<voice::CameraShared> camera;
  std::shared_ptr<voice::CameraShared> screen;
  std::vector<backend::RoomParticipantEntry> participants;
  // When each participant who has left was last seen leaving: pictures of theirs from before that
  // are no longer shown, though their track may not have ended yet.
  backend::UuidMap<std::chrono::steady_clock::time_point> departed;
  float own_level = 0.0F;
  VideoTextures video_textures;
  // The call controls' own part.
  bool microphone_muted = false, sound_off = false, muted_before_sound_off = false;
  std::optional<std::string> camera_error, screen_error;
  std::optional<CaptureHandle> camera_capture, screen_capture;
  std::uint64_t selected_monitor = 0;
  // The monitors the share picker offers, listed off the UI thread when the controls first show,
  // after each share and each time the picker opens.
  std::vector<std::string> monitors;
  std::shared_future<std::vector<std::string>> monitors_read;
  bool monitors_listed = false;
  // The call video area's part.
  std::optional<VideoKey> selected_tile;
  std::optional<float> strip_height;
  bool fullscreen = false;
};

// The tabs of the server settings window, in the order of its tab column.
enum class ServerSettingsTab : std::uint8_t { Members, Roles, Invites, Moderation, Overview };

// The picture of the invite link shown last, made once per link.
struct InviteQrCache {
  std::string link;
  TextureId texture = 0;
  std::uint32_t width = 0, height = 0;
};

struct ServerSettingsPanel {
  Uuid server_id;
  bool open = false;
  ServerSettingsTab tab = ServerSettingsTab::Members;  // invites and moderation need rights
  // Each list is asked for once per opening.
  bool roles_requested = false, join_requests_requested = false, moderation_requested = false,
       reports_requested = false;
  std::vector<wire::ServerMember> members;
  std::vector<wire::ServerRoleInfo> roles;
  std::vector<backend::JoinRequestEntry> join_requests;
  std::vector<wire::ServerBan> bans;
  std::vector<wire::ModLogEntry> moderation_log;
  std::vector<wire::ServerInviteInfo> invites;
  std::vector<wire::Report> reports;
  std::string invite_link;  // the link created last in this opening; empty: none
  InviteQrCache invite_qr;
  // What the controls of the tabs edit; every opening starts them afresh.
  std::optional<std::uint64_t> ban_duration;  // seconds of the next ban; none: for ever
  std::string add_member_input;
  std::string new_role_name;
  std::int32_t new_role_rank = 0;
  std::uint32_t new_role_permissions = 0;
  std::optional<Uuid> transfer_target;
  bool danger_confirmed = false;
};

struct MembersPanel {
  Uuid conversation_id;
  std::vector<backend::MemberEntry> members;
  std::vector<backend::JoinRequestEntry> join_requests;
  std::string link;  // the invite link created last in this opening; empty: none
  std::string nickname_input{};
  InviteQrCache invite_qr{};
  bool join_requests_requested = false;
};

struct SafetyNumberView {
  std::string username;  // the user asked about
  std::optional<std::string> number;
  bool requested = false;
  bool open = false;
};

// A status error kept for the problem report.
struct RecentError {
  DateTime at;
  std::string text;
};

// A pasted picture waiting for the user's yes: pending until its texture is made, then shown.
struct PasteConfirmState {
  enum class Stage : std::uint8_t { None, Pending, Shown };
  Stage stage = Stage::None;
  Bytes rgba;
  std::uint32_t width = 0, height = 0;
  Uuid conversation_id;
  TextureId texture = 0;
};

struct ForwardDialogState {
  std::optional<std::pair<Uuid, std::int64_t>> message;  // conversation, message
  std::vector<Uuid> chosen;                               // in the order chosen
};

struct VoiceConfirmOffState {
  bool open = false;
  Uuid conversation_id;
};

// The fields of the server add window.
struct ServerAddFields {
  std::string server_name, first_channel, invite_link;
};

// A path picked in a file dialog, handed from the dialog's thread to the next frame.
struct PickedPath {
  std::mutex mu;
  std::optional<std::string> path;
};

struct ChannelCategories {
  std::vector<backend::NamedId> categories;
  UuidMap<Uuid> channel_category;
};


// A voice message being played: the stream, which message, when it began and how long it is.
struct VoicePlayback {
  std::shared_ptr<voice::AudioPlayback> handle;
  Uuid conversation_id;
  std::int64_t message_id = 0;
  std::chrono::steady_clock::time_point started;
  float duration = 0.0F;  // seconds
};
// A voice message asked to play whose file the backend reads and decodes; `key` is the request's.
struct VoiceLoading {
  Uuid conversation_id;
  std::int64_t message_id = 0;
  std::string key;
};
using backend::KeptText;

// The groups of the settings window, in the order of its list.
enum class SettingsGroup : std::uint8_t { Profile, Appearance, AudioVideo, Notifications, Devices, Security, Node };

struct ChatState {
  // Builds the state of a fresh sign-in: reads the profile's three settings files, hands the
  // device choice and call qualities to the call module and records the profile.
  static std::unique_ptr<ChatState> create(std::string username, std::string profile_key, Uuid own_user_id,
                                           std::vector<ConversationEntry> conversations);

  std::string username;
  std::string profile_key;
  std::string own_address;
  std::string own_display_name;
  std::optional<std::string> display_name_edit;
  Uuid own_user_id;
  std::vector<ConversationEntry> conversation_list;
  std::string status_text;
  bool status_is_error = false;
  // What the status text was made from, when the interface made it; a text from elsewhere
  // replaces both.
  std::optional<KeptText> status_message;
  // The language the kept texts were last shown in.
  std::string shown_language;
  // The status text the status line last drew and since when: a notice goes once it has stood
  // for a while, an error stays until something replaces it.
  std::string status_shown;
  std::chrono::steady_clock::time_point status_shown_since;
  std::map<std::string, std::string> display_names_by_username;
  UuidMap<std::string> display_names;

  ThemePalette palette;
  bool notify = true;
  bool notify_text = false;
  bool link_preview = false;
  std::optional<bool> voice_encrypted_default;
  bool node_voice_default = true;
  bool calls_unencrypted_default = false;
  bool empty_start = false;

  std::optional<Uuid> selected_conversation;
  std::optional<Uuid> open_server;
  std::optional<bool> history_offer;
  std::optional<std::chrono::sys_seconds> dnd_until;
  std::optional<RoomUiState> room;
  std::optional<std::pair<std::string, std::string>> node_doc_links;  // rules, privacy
  std::optional<std::pair<std::string, std::string>> update_offer;    // version, install link

  // Shared with the frame that draws it: change a list only through edit().
  UuidMap<MessageStore> chat_messages;
  // This device's messages on their way to the node, by conversation, oldest first: shown
  // below the conversation's messages until they are sent or given up.
  struct OutgoingMessage {
    std::int64_t queued_id = 0;
    std::string text;
    bool not_sent = false;
  };
  UuidMap<std::vector<OutgoingMessage>> outgoing;
  UuidMap<std::uint64_t> unread_counts;
  UuidMap<std::unordered_map<std::int64_t, DateTime>> chat_message_times;
  UuidMap<std::unordered_map<std::int64_t, Uuid>> message_authors;
  UuidMap<std::set<std::int64_t>> edited_messages;
  UuidMap<std::set<std::int64_t>> deleted_messages;
  UuidMap<std::unordered_map<std::int64_t, std::int64_t>> reply_targets;
  // Users with devices in a conversation's group that do not belong there, as the last refresh found.
  UuidMap<std::vector<std::string>> stray_members;
  // This account's role in each conversation whose member list arrived.
  UuidMap<std::string> own_roles;
  UuidMap<std::unordered_map<std::int64_t, std::map<std::string, UuidSet>>> reactions;
  UuidMap<std::unordered_map<std::int64_t, common::Preview>> link_previews;
  UuidMap<std::vector<std::pair<std::int64_t, KeptText>>> conversation_notes;
  UuidMap<std::optional<std::int64_t>> pinned_messages;
  UuidMap<std::vector<Uuid>> typing_users;
  UuidMap<std::vector<Uuid>> online_users;
  UuidMap<std::vector<Uuid>> room_speakers;
  UuidMap<std::pair<bool, Uuid>> conversation_peers;
  UuidSet group_conversations;
  UuidSet voice_unencrypted;
  UuidSet muted_conversations;
  UuidSet mention_only_conversations;

  std::vector<wire::ServerSummary> servers;
  UuidMap<std::vector<backend::ChannelEntry>> server_channels;
  UuidMap<Uuid> channel_server;
  UuidMap<bool> private_channels;
  UuidMap<ChannelCategories> server_categories;
  UuidMap<std::int32_t> channel_slow_modes;
  UuidMap<std::vector<backend::NamedId>> server_emojis;
  UuidMap<std::vector<backend::NamedId>> server_stickers;
  UuidMap<bool> may_manage_channels;
  UuidMap<bool> may_moderate_messages;
  UuidMap<TextureId> user_avatars;
  UuidMap<TextureId> server_avatars;
  UuidMap<TextureId> emoji_textures;
  UuidMap<TextureId> sticker_textures;
  std::optional<ServerSettingsPanel> server_settings;
  std::optional<MembersPanel> members_panel;

  std::shared_ptr<const backend::AdminPanelData> admin_snapshot;
  std::optional<std::string> admin_invite_link;
  // The backend's answers to the existence checks: whether a user of that name exists.
  std::map<std::string, bool, std::less<>> user_exists;
  SafetyNumberView safety_number;
  std::vector<wire::BlockedUser> blocked_users;
  std::vector<wire::MyDevice> devices;
  std::optional<Uuid> own_device_id;
  std::optional<Uuid> device_pending_disconnect;
  std::vector<backend::HistoryRequestEntry> history_requests;
  bool history_requests_dismissed = false;
  std::optional<std::string> history_status;
  bool history_finished = false;
  bool new_own_device = false;

  std::optional<std::string> password_message;
  bool password_message_is_error = false;
  bool password_form_open = false;
  bool password_change_in_progress = false;
  std::string password_current, password_new, password_repeat;
  std::optional<std::string> deletion_message;
  bool deletion_in_progress = false;

  // --- the signed-in frame, its lists and its dialogs -------------------------------------
  std::optional<Uuid> previous_conversation;  // the selection the last frame saw
  bool repaint_soon = false;                  // something animates: the next frame comes at once
  // Something drawn changes by itself later (a notice that expires): a frame comes by then.
  std::optional<std::chrono::milliseconds> repaint_later;
  // Asks the window for a frame from any thread and does nothing once the window is gone (capture
  // threads of a call may outlive this state); set by the application.
  RepaintRequest repaint_from_any_thread;
  std::string composer_text;
  UuidMap<std::string> unsent_texts;
  std::deque<RecentError> recent_errors;  // at most 20, oldest first
  std::optional<ThemePalette> applied_palette;
  // Whether the clipboard holds text that is not blank (the focused field pastes that); asked on
  // the UI thread. None: never.
  std::function<bool()> clipboard_holds_text;
  // The clipboard's picture if it has one. It waits for the selection's owner and decodes, so it
  // runs on a thread of its own; `clipboard_read` is its outcome, taken by a later frame.
  std::function<std::optional<backend::RgbaImage>()> clipboard_image;
  std::future<std::optional<backend::RgbaImage>> clipboard_read;
  std::shared_ptr<PickedPath> picked_avatar = std::make_shared<PickedPath>();
  std::string conversation_search;
  bool new_conversation_open = false;
  // The new conversation form; the backend's answers to the existence checks land in `user_exists`,
  // and `user_check_sent` holds the names last sent for a check, joined by commas.
  std::string new_conversation_input, open_link_input;
  std::optional<std::chrono::steady_clock::time_point> new_conversation_edited_at;
  std::optional<std::string> user_check_sent;
  std::string new_channel_name;
  UuidSet user_avatars_requested;
  UuidSet server_avatars_requested;
  UuidSet server_members_requested;
  bool blocked_users_requested = false;
  bool new_channel_private = false;
  bool new_channel_unencrypted = false;
  std::optional<std::pair<Uuid, bool>> new_channel_mode_seen;
  std::vector<std::string> audio_inputs, audio_outputs;

  // --- the composer, its picker and the search row ---------------------------------------
  std::optional<std::pair<Uuid, std::int64_t>> reply_target;  // conversation, message answered
  bool focus_composer = false;  // the composer takes the keyboard on its next frame (after Reply)
  // A conversation was asked to be started: the next list that brings a new one opens it.
  bool conversation_start_pending = false;
  bool picker_open = false;
  std::optional<std::chrono::steady_clock::time_point> last_typing;  // shared by all conversations
  std::optional<VoiceRecording> recording;
  ComposerServices composer;
  UuidSet emoji_requested, sticker_requested;  // only grow: each picture is asked for once
  bool search_open = false;
  std::string search_query;
  std::optional<std::pair<Uuid, std::int64_t>> scroll_request;  // the message list brings it into view

  std::optional<std::pair<Uuid, std::int64_t>> image_viewer;
  // The viewer's own picture of its photo, decoded at full size when it opens and let go when it
  // closes; the bubble's smaller one stands in until it is ready.
  struct ViewerPicture {
    std::optional<std::pair<Uuid, std::int64_t>> message;
    std::string key;
    TextureId texture = 0;
  };
  ViewerPicture viewer_picture;
  ForwardDialogState forward_dialog;
  std::optional<std::pair<Uuid, std::int64_t>> report_dialog;
  PasteConfirmState paste_confirm;
  VoiceConfirmOffState voice_confirm_off;
  bool help_open = false;
  bool settings_open = false;
  // --- the settings window ---
  SettingsGroup settings_group = SettingsGroup::Profile;
  bool admin_panel_requested = false;
  bool report_copied = false;
  bool deletion_form_open = false;
  bool deletion_confirmed = false;
  std::string deletion_password;
  bool server_add_open = false;
  ServerAddFields server_add;
  UuidMap<std::unordered_map<std::int64_t, TextureId>> message_images;  // the image viewer's pictures

  // --- in-bubble content: pictures, files, voice messages --------------------------------
  // Makes or replaces a named texture; the signed-in frame sets it from the window.
  std::function<TextureId(std::string_view name, const backend::RgbaImage& image)> load_texture;
  std::function<void(TextureId)> release_texture;
  // The message pictures' textures in upload order, with their bytes and the frame that last drew
  // each: past the budget, the oldest not drawn in the last two frames are released, so the open
  // conversation keeps what is on screen plus a small cache.
  struct MessagePicture {
    Uuid conversation_id;
    std::int64_t key = 0;
    TextureId texture = 0;
    std::uint64_t bytes = 0;
    int drawn = 0;
  };
  std::deque<MessagePicture> message_pictures;
  std::uint64_t message_picture_bytes = 0;
  // Photos are held at the size drawn (about 1 MiB each): this keeps a few screens of them.
  std::uint64_t message_picture_budget = std::uint64_t{24} << 20;
  std::map<std::string, TextureId> builtin_emoji;  // the built-in reaction pictures by emoji text
  // Pixel sizes of the textures that are drawn to their size (photos, preview pictures).
  std::unordered_map<TextureId, std::pair<std::uint32_t, std::uint32_t>> texture_sizes;
  // The desktop's save and open dialogs (the home menu's avatar picker too); tests put a fake.
  std::shared_ptr<FileDialogs> file_dialogs;
  // Hands a link or a stored file to the desktop; unset: xdg-open.
  std::function<void(std::string_view target)> open_in_desktop;
  std::optional<VoicePlayback> voice_playback;
  std::optional<VoiceLoading> voice_loading;
  std::uint64_t voice_requests = 0;  // numbers the requests' keys
  UuidMap<std::unordered_map<std::int64_t, std::string>> save_errors;  // the last failed save per message
  // --- the chat view and its message list -------------------------------------------------
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  UuidMap<std::uint64_t> message_limits;  // newest messages a list shows; absent: 200
  // The id the next page of a conversation's stored history is asked before; absent: every
  // stored message is loaded. And the one asked for already, until its page comes.
  UuidMap<std::int64_t> earlier_stored;
  UuidMap<std::int64_t> earlier_asked;
  float list_top_space = 0.0F;            // space above a list shorter than its view
  // What the message list measured of a conversation's rows, so a frame lays out only those in
  // view: each message's row height at the list's width (negative: not measured yet), and the
  // row that stood first in view with its place, so the view holds still when rows above change.
  struct ListRows {
    std::uint64_t stamp = 0;
    float width = -1.0F;
    std::vector<std::int64_t> ids;
    std::vector<std::size_t> text_hashes;
    std::vector<float> heights;
    std::vector<double> tops;  // where each row starts below the first, estimates included; one more for the end
    std::size_t tops_known = 0;  // how many leading entries of `tops` are right
    std::optional<std::int64_t> anchor;
    float anchor_y = 0.0F;
  };
  UuidMap<ListRows> list_rows;
  struct FlashMark {
    Uuid conversation_id;
    std::int64_t message_id = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<FlashMark> flash;
  std::optional<std::pair<Uuid, std::int64_t>> edit_target;
  std::string edit_text;
  UuidSet members_requested;
  std::optional<std::chrono::steady_clock::time_point> last_typing_poll;
  // The update offer's own part: an update that runs, and the shown text of one that failed.
  std::optional<std::future<Result<void>>> update_task;
  std::optional<std::string> update_error;
};

// The unread count shown for a conversation: 0 when muted.
std::uint64_t unread_count(const ChatState& state, const Uuid& conversation);
// The status line's text made by the interface: shown now, and again in the next language.
void set_status(ChatState& state, KeptText text, bool error);
// After a language switch, the kept texts that are not drawn from their message each frame (the
// status line, the label of one's own notes) take the new language; once a frame.
void follow_language(ChatState& state);
// The sum over the conversations that are not muted, for the window title.
std::uint64_t title_unread_count(const ChatState& state);

}  // namespace ravik::gui
