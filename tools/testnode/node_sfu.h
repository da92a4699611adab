#pragma once
// The test node's media server (SFU): media tokens with a join path, the HTTP join that answers
// a participant's offer, one WebRTC connection per participant, every track forwarded to every
// other participant of the room (the sender's user id as stream id, "<user id>-camera",
// "-screen" or "-voice" as track id) through renegotiation offers on the participant's "signal"
// channel, and "leave". Test switches change how it behaves.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/node_records.h"
#include "testnode/test_node.h"

namespace ravik::testnode {

// The path the media tokens name; below the node's web address.
inline constexpr std::string_view kSfuJoinPath = "/sfu/join";

// Without a media server the token request answers 404, as such a node does.
void set_media_server(TestNode& node, bool available);
// The next `n` joins are answered with this status and raw body instead of being served.
void answer_next_joins(TestNode& node, std::size_t n, int status, std::string body);
// While set, nothing the SFU would send to this participant leaves it (media, RTCP and the data
// channel); the ICE keepalives still answer, so only silence tells the participant.
void drop_sfu_media(TestNode& node, std::string_view username, bool drop);
// The next `n` video packets the SFU would forward to this participant are lost on the way,
// beyond the reach of retransmission.
void lose_sfu_video_packets(TestNode& node, std::string_view username, std::size_t n);
// Key-frame requests this participant sent for the videos forwarded to it.
std::size_t sfu_key_frame_requests(const TestNode& node, std::string_view username);
// The join path the media tokens name from now on (kSfuJoinPath at the start).
void set_sfu_join_path(TestNode& node, std::string path);
// "/voice/turn_config" answers this configuration from now on instead of 404.
void serve_turn_config(TestNode& node, wire::TurnConfig config);
// The offers the SFU was sent in HTTP joins by a participant, oldest first.
std::vector<std::string> sfu_join_offers(const TestNode& node, std::string_view username);
// Every join answer waits this long before it is sent.
void stall_sfu_answers(TestNode& node, std::chrono::milliseconds delay);
// The user names in a room's call, in joining order.
std::vector<std::string> sfu_participants(const TestNode& node, std::string_view conversation_id);
// The text messages the SFU received from a participant on "signal", oldest first (kept after
// the participant left).
std::vector<std::string> sfu_signal_messages(const TestNode& node, std::string_view username);
// When the SFU last received a media packet from this user, over any of the user's connections,
// also those that have closed since; none before the first.
std::optional<std::chrono::steady_clock::time_point> sfu_last_media_from(const TestNode& node,
                                                                         std::string_view username);
// Renegotiation offers the SFU sent to a participant.
std::size_t sfu_offers_sent(const TestNode& node, std::string_view username);

}  // namespace ravik::testnode
