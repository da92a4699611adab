/*
 * Defines the requests as plain data, joins them into one variant type and keeps a table of their
 * names. A request is served by the handle overload that takes its type, so requests with the same
 * members still need types of their own. The position in the list of alternatives also indexes the
 * name table, so the list, the count and the names have to change together. The extern declaration
 * at the end keeps other translation units from instantiating the variant again. The structs check
 * nothing themselves: ranges and formats are left to whoever reads them.
 */
#pragma once
// What the interface asks of the backend: one variant per operation, sent on the command
// channel and consumed once by the backend loop. The variant's position is its number.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/wide_variant.h"
#include "common/uuid.h"
#include "core/wire/file_ref.h"

namespace ravik::backend {

using common::Uuid;

// A password or a recovery phrase, as typed.
struct LoginSecret {
  // Says how the text is to be read, since the text alone does not tell a password from a phrase.
  // The default is a password, so a sender holding a phrase has to set the kind.
  enum class Kind { kPassword, kRecoveryPhrase };
  Kind kind = Kind::kPassword;
  std::string text;
};

namespace command {

struct SignIn {
  std::string node_address;
  std::string profile_dir;
  std::string username;
};
struct CreateAccount {
  std::string node_address;
  std::string profile_dir;
  std::string username;
  // None means that no invitation was given, which is a different value from an empty text.
  std::optional<std::string> invite;
};
struct SignInWithSecret {
  // Carries the secret together with the address, profile and name, so the request can be served
  // without remembering an earlier SignIn or CreateAccount.
  LoginSecret secret;
  std::string node_address;
  std::string profile_dir;
  std::string username;
  std::optional<std::string> invite;  // used only with a password
};
// Has no members: the type alone is the request.
struct RefreshKeyPackages {};
struct AcceptPendingInvites {};
struct CheckUserExists {
  std::string user_ref;
};
struct RequestSafetyNumber {
  std::string peer;
};
struct StartConversation {
  // Several names travel in one string, so splitting it is left to the receiver.
  std::string usernames;
  // On unless the sender turns it off, as in CreateChannel.
  bool voice_encrypted = true;
};
struct SendText {
  // The id of the message being answered; none for a text that answers nothing.
  std::optional<std::int64_t> reply_to;
  std::string text;
  Uuid conversation_id;
  // Off by default, so a sender has to ask for a preview.
  bool link_preview = false;
};
struct SendPhoto {
  std::string path;
  Uuid conversation_id;
};
struct SendPastedImage {
  // Raw pixels do not tell their own dimensions, so width and height must be filled in too. At
  // four bytes a pixel, an image of 2 x 3 takes 24 bytes.
  Bytes rgba;
  Uuid conversation_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct SendFile {
  std::string path;
  Uuid conversation_id;
};
struct SendVoiceMessage {
  // Signed 16-bit samples. No sample rate goes with them, so sender and receiver must agree on one
  // beforehand.
  std::vector<std::int16_t> samples;
  Uuid conversation_id;
};
struct ForwardMessage {
  std::string body;
  std::string sender_name;
  Uuid target_conversation_id;  // all zero: the own notes conversation
  Uuid source_conversation_id;
  // May be missing even though the name is given, so a reader cannot count on an id to look the
  // sender up.
  std::optional<Uuid> sender_id;
};
struct CancelTransfer {
  Uuid transfer_id;
};
struct DownloadFile {
  wire::FileRef file;
};
struct Refresh {};
struct JoinRoom {
  Uuid conversation_id;
};
// Changes the mode on the node first, then posts a note to the conversation, and only after both
// succeed tells the interface. A joined room known to run encrypted is joined again when this
// arrives with false; one already in the wanted mode is left running.
struct SetCallEncryption {
  bool encrypted = true;
  Uuid conversation_id;
};
// After the change the server list is read again and sent to the interface, because it carries the
// defaults. No joined room is restarted by this request.
struct SetServerVoiceDefault {
  bool encrypted = true;
  Uuid server_id;
};
struct LeaveRoom {};
// States the wanted position, not a toggle, so sending the same value twice asks for the same
// result. The sound, camera and screen requests work alike.
struct SetMicOff {
  bool off = false;
};
struct SetSoundOff {
  bool off = false;
};
struct SetCamera {
  bool on = false;
};
struct SetScreenShare {
  bool on = false;
};
struct SetPeerVolume {
  Uuid user_id;
  // The default of 1.0 stands for an unchanged volume.
  float volume = 1.0F;
};
// Answered through an event; a list that cannot be fetched is reported as an error.
struct FetchConversationMembers {
  Uuid conversation_id;
};
struct SetDisplayName {
  std::string name;
};
struct FetchDisplayNames {
  std::vector<std::string> labels;
};
struct FetchJoinRequests {
  Uuid conversation_id;
};
struct AddMember {
  std::string username;
  Uuid conversation_id;
};
struct RemoveMember {
  Uuid conversation_id;
  Uuid user_id;
};
// Takes the devices of a user that the node does not list as a member (an add that stopped
// half-way, one the refresh reports) out of the conversation's group.
struct RemoveUnlistedMember {
  Uuid conversation_id;
  // A name in place of the user id that RemoveMember takes, since the node's member list has no
  // entry for this user.
  std::string username;
};
struct SetMemberRole {
  std::string role;
  Uuid conversation_id;
  Uuid user_id;
};
struct CreateConversationInvite {
  Uuid conversation_id;
};
struct OpenLink {
  std::string link;
};
struct DeclineJoinRequest {
  Uuid conversation_id;
  // A 64-bit number, unlike the UUIDs around it. The default 0 is only a placeholder, so the
  // sender must set it.
  std::int64_t request_id = 0;
};
struct FetchNodeInfo {
  std::string node_address;
};
struct CreateServer {
  std::string name;
  // None asks for a server without a first channel.
  std::optional<std::string> first_channel;
};
struct RefreshServers {};
struct FetchServerChannels {
  Uuid server_id;
};
// Does nothing without a session. The panel event comes without data unless the node confirms that
// this user is an administrator.
struct FetchAdminPanel {};
// One shape for every change made in the panel: the method and path go to the node as given. After
// success the whole panel is read again, so the interface need not work out what changed. A reply
// object with a text under "link" is also passed on as a link event.
struct AdminAction {
  std::string method;
  std::string path;
  // Parsed before sending: text that is no JSON ends the request with an error and nothing reaches
  // the node. None sends no body.
  std::optional<std::string> body_json;  // one JSON value as text
};
struct SetSlowMode {
  Uuid server_id;
  Uuid channel_id;
  // Signed, so the type alone does not rule out a negative wait.
  std::int32_t seconds = 0;
};
struct FetchEmoji {
  Uuid emoji_id;
};
struct FetchSticker {
  Uuid sticker_id;
};
struct CreateChannel {
  std::string name;
  Uuid server_id;
  bool is_private = false;
  bool voice_encrypted = true;
};
struct FetchServerMembers {
  Uuid server_id;
};
struct FetchServerJoinRequests {
  Uuid server_id;
};
struct AddServerMember {
  std::string username;
  Uuid server_id;
};
struct KickServerMember {
  Uuid server_id;
  Uuid user_id;
};
struct BanServerMember {
  // Zero seconds is a value of its own and does not mean the same as none.
  std::optional<std::int64_t> duration_secs;  // none: for ever
  Uuid server_id;
  Uuid user_id;
};
struct UnbanServerMember {
  Uuid server_id;
  Uuid user_id;
};
struct FetchModeration {
  // Both parts are off by default, so a sender has to turn on at least one for the request to ask
  // for anything.
  bool bans_and_log = false;
  bool invites = false;
  Uuid server_id;
};
struct RevokeServerInvite {
  Uuid server_id;
  Uuid invite_id;
};
struct LeaveServer {
  Uuid server_id;
};
struct TransferServerOwnership {
  Uuid server_id;
  Uuid new_owner_id;
};
struct DeleteServer {
  Uuid server_id;
};
struct SetServerMemberRole {
  Uuid server_id;
  Uuid user_id;
  Uuid role_id;
};
struct FetchServerRoles {
  Uuid server_id;
};
struct CreateServerRole {
  std::string name;
  Uuid server_id;
  // Permissions and rank both start at 0, so a role made from the defaults names no permission.
  std::int32_t permissions = 0;
  std::int32_t rank = 0;
};
struct DeleteServerRole {
  Uuid server_id;
  Uuid role_id;
};
struct CreateServerInvite {
  Uuid server_id;
};
// Holds the same single text as OpenLink and OpenDeepLink; the separate type is what leads to a
// different handler.
struct OpenServerInvite {
  std::string link;
};
struct OpenDeepLink {
  std::string link;
};
struct DeclineServerJoinRequest {
  Uuid server_id;
  std::int64_t request_id = 0;
};
struct FetchUserAvatar {
  Uuid user_id;
};
struct FetchServerAvatar {
  Uuid server_id;
};
struct FetchConversationPeer {
  Uuid conversation_id;
};
struct SetAvatar {
  std::string path;
};
struct RemoveAvatar {};
struct SetServerAvatar {
  std::string path;
  Uuid server_id;
};
struct RemoveServerAvatar {
  Uuid server_id;
};
struct FetchPinnedMessage {
  Uuid conversation_id;
};
// The stored page before the earliest message shown: answered with HistoryMessages (nothing when
// no earlier row is stored).
struct LoadEarlierMessages {
  Uuid conversation_id;
  // The id of the earliest message shown. With 41 to 60 on screen the sender gives 41 and asks for
  // rows before it.
  std::int64_t before_id = 0;
};
struct ReportMessage {
  std::string text;
  Uuid conversation_id;
  std::int64_t message_id = 0;
};
struct FetchReports {
  Uuid server_id;
};
// Conversation and message go together, because a deletion has to name both; ResolveReport holds
// the pair as one optional so that neither can be given alone.
struct ReportTarget {
  Uuid conversation_id;
  std::int64_t message_id = 0;
};
struct ResolveReport {
  // Nothing in the type ties this to the resolution text, so the sender must keep the two in
  // agreement.
  std::optional<ReportTarget> delete_message;
  std::string resolution;  // "deleted" or "dismissed"
  Uuid server_id;
  std::int64_t report_id = 0;
};
struct FetchModeratedDeletes {
  Uuid conversation_id;
};
// Names the server as well, which DeleteMessage does not.
struct ModeratorDelete {
  Uuid server_id;
  Uuid conversation_id;
  std::int64_t message_id = 0;
};
struct PinMessage {
  Uuid conversation_id;
  std::int64_t message_id = 0;
};
struct UnpinMessage {
  Uuid conversation_id;
};
struct React {
  std::string emoji;
  Uuid conversation_id;
  std::int64_t message_id = 0;
  // False takes the reaction back; reaction_body has the same flag.
  bool add = true;
};
struct EditMessage {
  // The complete new text, not a difference from the old one.
  std::string text;
  Uuid conversation_id;
  std::int64_t message_id = 0;
};
struct DeleteMessage {
  Uuid conversation_id;
  std::int64_t message_id = 0;
};
struct SendTyping {
  Uuid conversation_id;
};
struct FetchTyping {
  Uuid conversation_id;
};
struct SetNotificationLevel {
  std::string level;
  Uuid conversation_id;
};
struct SetDoNotDisturb {
  // None and an empty text are different values, and the format is not checked here.
  std::optional<std::string> until;
};
struct FetchBlockedUsers {};
struct BlockUser {
  std::string user_ref;
};
struct UnblockUser {
  Uuid user_id;
};
struct FetchDevices {};
struct DisconnectDevice {
  Uuid device_id;
};
struct RequestHistoryTransfer {};
struct DismissHistoryBanner {};
struct SendHistory {
  Uuid request_id;
};
struct ChangePassword {
  // A bare text without the kind that LoginSecret carries.
  std::string current_secret;
  std::string new_password;
};
struct DeleteAccount {
  std::string secret;
};
// A picture for the window: a downloaded attachment, or bytes the window holds (a file's
// thumbnail, a link preview's picture), decoded off the window's thread. The outcome is put in
// FilesState under `key`, scaled down to fit `max_side` x `max_side` when that is not 0, and to
// no more than `max_width` wide when that is not 0.
struct DecodePicture {
  std::string key;
  std::variant<wire::FileRef, Bytes> source;
  // Both limits default to 0, which leaves the size alone. With 100 here, a picture of 400 x 200
  // comes down to 100 x 50 if its proportions are kept.
  std::uint32_t max_side = 0;
  std::uint32_t max_width = 0;
};
// A stored voice message read and decoded off the window's thread; the outcome is put in
// FilesState under `key`.
struct DecodeVoice {
  std::string key;
  wire::FileRef file;
};

// A queued message that was not sent: tried again (the same ciphertext), or given up.
struct ResendMessage {
  Uuid conversation_id;
  // Names the entry in the queue, not a message id like those in the requests above.
  std::int64_t queued_id = 0;
};
struct DropQueuedMessage {
  Uuid conversation_id;
  std::int64_t queued_id = 0;
};

}  // namespace command

using BackendCommandAlternatives = Alternatives<
    command::SignIn, command::CreateAccount, command::SignInWithSecret, command::RefreshKeyPackages,
    command::AcceptPendingInvites, command::CheckUserExists, command::RequestSafetyNumber,
    command::StartConversation, command::SendText, command::SendPhoto, command::SendPastedImage, command::SendFile,
    command::SendVoiceMessage, command::ForwardMessage, command::CancelTransfer, command::DownloadFile,
    command::Refresh, command::JoinRoom, command::SetCallEncryption, command::SetServerVoiceDefault,
    command::LeaveRoom, command::SetMicOff, command::SetSoundOff, command::SetCamera, command::SetScreenShare,
    command::SetPeerVolume, command::FetchConversationMembers, command::SetDisplayName, command::FetchDisplayNames,
    command::FetchJoinRequests, command::AddMember, command::RemoveMember, command::SetMemberRole,
    command::CreateConversationInvite, command::OpenLink, command::DeclineJoinRequest, command::FetchNodeInfo,
    command::CreateServer, command::RefreshServers, command::FetchServerChannels, command::FetchAdminPanel,
    command::AdminAction, command::SetSlowMode, command::FetchEmoji, command::FetchSticker, command::CreateChannel,
    command::FetchServerMembers, command::FetchServerJoinRequests, command::AddServerMember,
    command::KickServerMember, command::BanServerMember, command::UnbanServerMember, command::FetchModeration,
    command::RevokeServerInvite, command::LeaveServer, command::TransferServerOwnership, command::DeleteServer,
    command::SetServerMemberRole, command::FetchServerRoles, command::CreateServerRole, command::DeleteServerRole,
    command::CreateServerInvite, command::OpenServerInvite, command::OpenDeepLink,
    command::DeclineServerJoinRequest, command::FetchUserAvatar, command::FetchServerAvatar,
    command::FetchConversationPeer, command::SetAvatar, command::RemoveAvatar, command::SetServerAvatar,
    command::RemoveServerAvatar, command::FetchPinnedMessage, command::ReportMessage, command::FetchReports,
    command::ResolveReport, command::FetchModeratedDeletes, command::ModeratorDelete, command::PinMessage,
    command::UnpinMessage, command::React, command::EditMessage, command::DeleteMessage, command::SendTyping,
    command::FetchTyping, command::SetNotificationLevel, command::SetDoNotDisturb, command::FetchBlockedUsers,
    command::BlockUser, command::UnblockUser, command::FetchDevices, command::DisconnectDevice,
    command::RequestHistoryTransfer, command::DismissHistoryBanner, command::SendHistory, command::ChangePassword,
    command::DeleteAccount, command::DecodePicture, command::RemoveUnlistedMember,
    command::LoadEarlierMessages, command::DecodeVoice, command::ResendMessage, command::DropQueuedMessage>;
using BackendCommand = WideVariant<BackendCommandAlternatives>;

// Fails the build when an alternative is added or removed without touching the count. It compares
// the number only: two names swapped in the table below would still compile, and a missing name
// would leave an empty last entry. SignIn has position 0 and the last alternative 102. The list
// does not follow the order of the structs: RemoveUnlistedMember is declared beside RemoveMember
// but stands near the end.
static_assert(std::variant_size_v<BackendCommand::Variant> == 103);

// The variant names in order, for diagnostics and for telling the user which request is not
// served.
inline constexpr std::array<std::string_view, 103> kCommandNames = {
    "SignIn", "CreateAccount", "SignInWithSecret", "RefreshKeyPackages", "AcceptPendingInvites",
    "CheckUserExists", "RequestSafetyNumber", "StartConversation", "SendText", "SendPhoto", "SendPastedImage",
    "SendFile", "SendVoiceMessage", "ForwardMessage", "CancelTransfer", "DownloadFile", "Refresh", "JoinRoom",
    "SetCallEncryption", "SetServerVoiceDefault", "LeaveRoom", "SetMicOff", "SetSoundOff", "SetCamera",
    "SetScreenShare", "SetPeerVolume", "FetchConversationMembers", "SetDisplayName", "FetchDisplayNames",
    "FetchJoinRequests", "AddMember", "RemoveMember", "SetMemberRole", "CreateConversationInvite", "OpenLink",
    "DeclineJoinRequest", "FetchNodeInfo", "CreateServer", "RefreshServers", "FetchServerChannels",
    "FetchAdminPanel", "AdminAction", "SetSlowMode", "FetchEmoji", "FetchSticker", "CreateChannel",
    "FetchServerMembers", "FetchServerJoinRequests", "AddServerMember", "KickServerMember", "BanServerMember",
    "UnbanServerMember", "FetchModeration", "RevokeServerInvite", "LeaveServer", "TransferServerOwnership",
    "DeleteServer", "SetServerMemberRole", "FetchServerRoles", "CreateServerRole", "DeleteServerRole",
    "CreateServerInvite", "OpenServerInvite", "OpenDeepLink", "DeclineServerJoinRequest", "FetchUserAvatar",
    "FetchServerAvatar", "FetchConversationPeer", "SetAvatar", "RemoveAvatar", "SetServerAvatar",
    "RemoveServerAvatar", "FetchPinnedMessage", "ReportMessage", "FetchReports", "ResolveReport",
    "FetchModeratedDeletes", "ModeratorDelete", "PinMessage", "UnpinMessage", "React", "EditMessage",
    "DeleteMessage", "SendTyping", "FetchTyping", "SetNotificationLevel", "SetDoNotDisturb", "FetchBlockedUsers",
    "BlockUser", "UnblockUser", "FetchDevices", "DisconnectDevice", "RequestHistoryTransfer",
    "DismissHistoryBanner", "SendHistory", "ChangePassword", "DeleteAccount", "DecodePicture",
    "RemoveUnlistedMember", "LoadEarlierMessages", "DecodeVoice", "ResendMessage", "DropQueuedMessage"};

// The view points into the constant table, so it stays valid after the command is gone.
inline std::string_view command_name(const BackendCommand& command) { return kCommandNames[command.index()]; }

}  // namespace ravik::backend

// Copied, moved and destroyed by the one instance, in commands.cpp.
extern template class ravik::WideVariant<ravik::backend::BackendCommandAlternatives>;
