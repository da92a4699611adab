#pragma once
// What the backend reports to the interface. Each variant carries plain owned data (and, for a
// joined call room, shared handles to the room's stores), never the session. The variant's
// position is its number; the interface dispatches on it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/wide_variant.h"
#include "common/link_preview.h"
#include "common/uuid.h"
#include "core/wire/moderation_records.h"
#include "core/wire/node_records.h"
#include "core/wire/server_records.h"
#include "core/wire/uuid_hash.h"
#include "i18n/i18n.h"

namespace ravik::voice {
class CameraShared;
struct RoomLevels;
struct RoomVideoSlot;
}  // namespace ravik::voice

namespace ravik::backend {

using common::Uuid;
template <class V>
using UuidMap = std::unordered_map<Uuid, V, wire::UuidHash>;

// One row of the local conversation list: the conversation and the label stored as its peer.
struct ConversationEntry {
  Uuid conversation_id;
  std::string peer_name;
  friend bool operator==(const ConversationEntry&, const ConversationEntry&) = default;
};

// One decrypted message as the interface keeps it; own messages carry kOwnMessagePrefix.
struct ChatMessage {
  std::int64_t id = 0;
  std::string text;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// The sole mark of the account's own messages in message lists (seven bytes).
inline constexpr std::string_view kOwnMessagePrefix = "(вы) ";
// True for a message text that carries kOwnMessagePrefix: one of the own account's.
inline bool is_own_text(std::string_view text) { return text.starts_with(kOwnMessagePrefix); }

// Decoded pixels, four unpremultiplied bytes per pixel, rows top to bottom.
struct RgbaImage {
  Bytes pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

struct RoomParticipantEntry {
  Uuid user_id;
  float level = 0.0F;
  float volume = 1.0F;
  bool connected = false;
  friend bool operator==(const RoomParticipantEntry&, const RoomParticipantEntry&) = default;
};

struct ChannelEntry {
  Uuid id;
  std::string name;
  bool is_private = false;
  friend bool operator==(const ChannelEntry&, const ChannelEntry&) = default;
};

struct NamedId {
  Uuid id;
  std::string name;
  friend bool operator==(const NamedId&, const NamedId&) = default;
};

struct JoinRequestEntry {
  std::int64_t id = 0;
  std::string username;
  friend bool operator==(const JoinRequestEntry&, const JoinRequestEntry&) = default;
};

struct MemberEntry {
  std::string username;
  Uuid user_id;
  std::string role;
  friend bool operator==(const MemberEntry&, const MemberEntry&) = default;
};

struct HistoryRequestEntry {
  std::string device_name;
  Uuid request_id;
  std::string code;  // six digits
  friend bool operator==(const HistoryRequestEntry&, const HistoryRequestEntry&) = default;
};

// The six node-administration documents; defined with the administration panel.
struct AdminPanelData;

// A text made from the catalogue and kept to be shown later: its id and arguments, formatted in
// the current language each time it is shown, so that a language switch reaches it.
struct KeptText {
  std::string id;
  std::vector<i18n::MessageArg> args;
  std::string shown() const;
  std::string shown_in(std::string_view language) const;
  friend bool operator==(const KeptText& a, const KeptText& b);
};

namespace event {

struct SignedIn {
  std::vector<ConversationEntry> conversations;
  std::string username;
  std::string own_address;
  Uuid user_id;
};
struct NodeInfoLoaded {
  std::string node_address;  // as requested
  std::optional<wire::NodeInfo> info;  // none: the request failed
};
struct Registered {
  std::vector<ConversationEntry> conversations;
  std::string username;
  std::string own_address;
  Uuid user_id;
  std::string recovery_phrase;
};
struct SignInRejected {};
struct SignInFailed {
  std::string text;
};
// A status text; one the backend made from the catalogue carries what it was made from.
struct InfoText {
  std::string text;
  std::optional<KeptText> message = std::nullopt;
};
struct ErrorText {
  std::string text;
  std::optional<KeptText> message = std::nullopt;
};
struct UserExists {
  std::string username;
  bool exists = false;
};
struct Conversations {
  std::vector<ConversationEntry> conversations;
};
struct RemovedFromConversations {
  std::vector<Uuid> conversation_ids;
};
struct NewMessages {
  Uuid conversation_id;
  std::vector<ChatMessage> messages;
  bool mentions_me = false;
};
struct HistoryMessages {
  Uuid conversation_id;
  std::vector<ChatMessage> messages;
  // The id to ask LoadEarlierMessages before for the stored page before these; none when no
  // earlier message is stored.
  std::optional<std::int64_t> earlier_before = std::nullopt;
};
struct MessageTimes {
  Uuid conversation_id;
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> times;
};
struct RoomSpeakers {
  Uuid conversation_id;
  std::vector<Uuid> user_ids;  // sorted
};
struct RoomConnected {
  std::optional<bool> encrypted;  // none: not yet reported
  Uuid conversation_id;
};
struct VoiceUnencryptedConversations {
  std::vector<Uuid> conversation_ids;
};
struct VoiceEncryptionChanged {
  bool encrypted = true;
  Uuid conversation_id;
};
struct CallModeNote {
  Uuid conversation_id;
  std::int64_t message_id = 0;
  Uuid author_id;
  bool encrypted = true;
};
struct IncomingCall {
  Uuid conversation_id;
};
struct RoomJoined {
  std::shared_ptr<voice::RoomVideoSlot> video;
  std::shared_ptr<voice::RoomLevels> levels;
  std::shared_ptr<voice::CameraShared> camera;
  std::shared_ptr<voice::CameraShared> screen;
  Uuid conversation_id;
};
struct RoomUpdate {
  std::vector<RoomParticipantEntry> participants;
  Uuid conversation_id;
  float own_level = 0.0F;
};
struct RoomLeft {
  std::optional<std::string> error;
  Uuid conversation_id;
};
struct ConversationMembers {
  std::vector<MemberEntry> members;
  Uuid conversation_id;
};
struct DisplayNames {
  UuidMap<std::string> names;
};
struct OwnDisplayName {
  std::optional<std::string> name;
};
// Keyed by the conversation labels the interface asked about (a label of one user is that user
// name), each mapped to the label with display names in place of user names.
struct UsernameDisplayNames {
  std::map<std::string, std::string> names;
};
struct SafetyNumber {
  std::string username;
  std::optional<std::string> number;
};
struct ConversationJoinRequests {
  std::vector<JoinRequestEntry> requests;
  Uuid conversation_id;
};
struct ConversationLink {
  std::string link;
  Uuid conversation_id;
};
struct Servers {
  std::vector<wire::ServerSummary> servers;
};
struct ServerChannels {
  std::vector<ChannelEntry> channels;
  Uuid server_id;
};
struct ServerCategories {
  std::vector<NamedId> categories;
  UuidMap<Uuid> channel_categories;
  Uuid server_id;
};
struct AdminPanel {
  std::shared_ptr<const AdminPanelData> snapshot;  // null: not an administrator
};
struct AdminLink {
  std::string link;
};
struct ChannelSlowModes {
  UuidMap<std::int32_t> seconds;
  Uuid server_id;
};
struct ServerEmojis {
  std::vector<NamedId> emojis;
  Uuid server_id;
};
struct ServerStickers {
  std::vector<NamedId> stickers;
  Uuid server_id;
};
struct EmojiImage {
  std::optional<RgbaImage> image;
  Uuid emoji_id;
};
struct StickerImage {
  std::optional<RgbaImage> image;
  Uuid sticker_id;
};
struct ServerCreated {
  std::string server_name;
  std::string channel_name;
  Uuid server_id;
  Uuid channel_id;
};
struct ChannelCreated {
  Uuid server_id;
  Uuid channel_id;
  std::string name;
  bool is_private = false;
};
struct ServerMembers {
  std::vector<wire::ServerMember> members;
  Uuid server_id;
};
struct ServerRoles {
  std::vector<wire::ServerRoleInfo> roles;
  Uuid server_id;
};
struct ServerJoinRequests {
  std::vector<JoinRequestEntry> requests;
  Uuid server_id;
};
struct ServerInviteLink {
  std::string link;
  Uuid server_id;
};
struct ModerationLists {
  std::optional<std::vector<wire::ServerBan>> bans;
  std::optional<std::vector<wire::ModLogEntry>> log;
  std::optional<std::vector<wire::ServerInviteInfo>> invites;
  Uuid server_id;
};
struct UserAvatar {
  std::optional<RgbaImage> image;
  Uuid user_id;
};
struct ServerAvatar {
  std::optional<RgbaImage> image;
  Uuid server_id;
};
struct ConversationPeer {
  bool direct = false;  // exactly one member besides this user
  Uuid user_id;         // that member; meaningful when direct
  Uuid conversation_id;
};
struct PinnedMessage {
  std::optional<std::int64_t> message_id;
  Uuid conversation_id;
};
struct Reaction {
  std::string emoji;
  Uuid conversation_id;
  std::int64_t message_id = 0;
  Uuid user_id;
  bool added = true;
};
struct TypingUsers {
  std::vector<Uuid> user_ids;
  Uuid conversation_id;
};
struct Presence {
  std::vector<Uuid> user_ids;
  Uuid conversation_id;
};
struct NotificationLevels {
  UuidMap<std::string> levels;
};
struct DoNotDisturb {
  std::optional<std::string> until;
};
struct BlockedUsers {
  std::vector<wire::BlockedUser> users;
};
struct Devices {
  std::vector<wire::MyDevice> devices;
  Uuid this_device;
};
// The audio devices present now, listed on the backend since listing can block.
struct AudioDevices {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};
struct HistoryRequests {
  std::vector<HistoryRequestEntry> requests;
};
struct NewDevice {
  std::string username;
  Uuid conversation_id;
  bool own = false;
  // Let in without the check against the user's identity key; the user must be told.
  bool unverified = false;
};
struct ContactKeyChanged {
  std::string username;
  Uuid conversation_id;
};
struct PasswordChanged {
  std::optional<std::string> error;
};
struct AccountDeleted {
  std::optional<std::string> error;
};
struct AccountKeyChanged {};
// `finished` lets the offer banner close; every outcome that ends a transfer (sent or failed)
// sets it, the waiting steps do not.
struct HistoryTransferStatus {
  std::optional<std::string> text;
  bool finished = false;
};
struct HistoryOfferAvailable {};
struct MessagesCleared {};
struct MessageAuthor {
  Uuid conversation_id;
  Uuid author_id;
  std::int64_t message_id = 0;
};
struct MessageEdited {
  std::string text;
  Uuid conversation_id;
  std::int64_t message_id = 0;
  Uuid editor_id;
};
struct LinkPreview {
  Uuid conversation_id;
  std::int64_t message_id = 0;
  Uuid author_id;
  common::Preview preview;
};
struct MessageDeleted {
  Uuid conversation_id;
  Uuid deleter_id;
  std::int64_t message_id = 0;
};
struct ReportSent {};
struct Reports {
  std::vector<wire::Report> reports;
  Uuid server_id;
};
struct ModeratedDeletes {
  Uuid conversation_id;
  std::vector<std::int64_t> message_ids;
};
struct ReplyTo {
  Uuid conversation_id;
  std::int64_t message_id = 0;
  std::int64_t reply_to = 0;
};
// The users whose devices are in the conversation's group without belonging there, sorted; an
// empty list once none is left.
struct StrayMembers {
  Uuid conversation_id;
  std::vector<std::string> usernames;
};

// A message of this device on its way to the node: shown at once as being sent, then as not
// sent once its tries are over (with Resend and Delete), or gone from the outgoing list once it
// is sent (it then comes as one of the conversation's messages) or given up.
struct Outgoing {
  enum class State { kSending, kNotSent, kGone };
  Uuid conversation_id;
  std::int64_t queued_id = 0;
  std::string text;
  State state = State::kSending;
};

}  // namespace event

using BackendEventAlternatives = Alternatives<
    event::SignedIn, event::NodeInfoLoaded, event::Registered, event::SignInRejected, event::SignInFailed,
    event::InfoText, event::ErrorText, event::UserExists, event::Conversations, event::RemovedFromConversations,
    event::NewMessages, event::HistoryMessages, event::MessageTimes, event::RoomSpeakers, event::RoomConnected,
    event::VoiceUnencryptedConversations, event::VoiceEncryptionChanged, event::CallModeNote, event::IncomingCall,
    event::RoomJoined, event::RoomUpdate, event::RoomLeft, event::ConversationMembers, event::DisplayNames,
    event::OwnDisplayName, event::UsernameDisplayNames, event::SafetyNumber, event::ConversationJoinRequests,
    event::ConversationLink, event::Servers, event::ServerChannels, event::ServerCategories, event::AdminPanel,
    event::AdminLink, event::ChannelSlowModes, event::ServerEmojis, event::ServerStickers, event::EmojiImage,
    event::StickerImage, event::ServerCreated, event::ChannelCreated, event::ServerMembers, event::ServerRoles,
    event::ServerJoinRequests, event::ServerInviteLink, event::ModerationLists, event::UserAvatar,
    event::ServerAvatar, event::ConversationPeer, event::PinnedMessage, event::Reaction, event::TypingUsers,
    event::Presence, event::NotificationLevels, event::DoNotDisturb, event::BlockedUsers, event::Devices,
    event::HistoryRequests, event::NewDevice, event::ContactKeyChanged, event::PasswordChanged,
    event::AccountDeleted, event::AccountKeyChanged, event::HistoryTransferStatus, event::HistoryOfferAvailable,
    event::MessagesCleared, event::MessageAuthor, event::MessageEdited, event::LinkPreview, event::MessageDeleted,
    event::ReportSent, event::Reports, event::ModeratedDeletes, event::ReplyTo, event::AudioDevices,
    event::StrayMembers, event::Outgoing>;
using BackendEvent = WideVariant<BackendEventAlternatives>;

static_assert(std::variant_size_v<BackendEvent::Variant> == 77);

}  // namespace ravik::backend

// Copied, moved and destroyed by the one instance, in events.cpp.
extern template class ravik::WideVariant<ravik::backend::BackendEventAlternatives>;
