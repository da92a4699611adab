#pragma once
// The room task's loop for a conversation whose node has no media server: every participant
// keeps a direct link to every other, opened by Invite and Answer signals in the conversation.
// Who invites whom, how crossing invitations end in one link, presence, the media key and the
// participant list are decided here; the links themselves are the mesh call's.
#include <vector>

#include "core/voice/room.h"

namespace ravik::voice {

// What the room task hands over when the node said it has no media server.
struct MeshRoomTask {
  std::vector<UserId> initial_participants;
  session::SessionPtr session;
  Flag deafened;
  std::shared_ptr<PeerGains> gains;
  RoomWake wake;
  ByteFlag media_encrypted;
  Flag muted;
  Receiver<RoomControl> control;
  UserId room_id;
  RoomOptions options;
};

asio::awaitable<void> run_mesh_room(MeshRoomTask task);

// When to invite a peer again whose link dropped while it stays in the room.
struct Reinvite {
  SteadyTime due;
  Duration wait;  // the last wait; the next one is twice as long, up to the limit
};
// The peers present in `presence` to invite again now. Only the side that stands in crossing
// invitations (the smaller id) invites again; a peer without a link gets a first wait of
// `reinvite_first`, a connected one loses its plan, one whose link is still connecting keeps it,
// and so does no peer that is no longer present.
std::vector<UserId> due_reinvites(MeshCallSession& mesh, const UserMap<SteadyTime>& presence,
                                  UserMap<Reinvite>& plans, SteadyTime now);

// What an Invite from `from` does to the link with that peer.
enum class InviteAction {
  kAnswer,   // no link yet: answer it
  kReplace,  // a new link takes the old one's place, and is answered
  kIgnore,
};
// A connected link is renegotiated unless the offer carries video (a mesh room has none); a
// link still connecting stands against the other's Invite when the own id is the smaller, so
// two crossing invitations end in one link.
InviteAction invite_action(const UserId& own, const UserId& from, bool has_link, bool connected,
                           std::string_view offer_sdp);

}  // namespace ravik::voice
