#pragma once
// Call signalling travels as the plaintext of ordinary end-to-end encrypted conversation
// messages: a small JSON envelope {"kind":"ravik.call.v1","signal":{...}}. This unit writes and
// reads that envelope, derives call ids, and tells the message bodies that recipients see from
// control messages (call signals, edits, reactions, ...).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/uuid.h"

namespace ravik::crypto {

using common::Uuid;

inline constexpr std::string_view kCallEnvelopeKind = "ravik.call.v1";

struct CallSignal {
  struct Invite {
    Uuid call_id;
    Uuid from;
    Uuid to;
    std::string sdp;  // the offered session description
    friend bool operator==(const Invite&, const Invite&) = default;
  };
  struct Answer {
    Uuid call_id;
    Uuid from;
    Uuid to;
    std::string sdp;  // the answered session description
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  struct Leave {
    Uuid call_id;
    Uuid from;
    friend bool operator==(const Leave&, const Leave&) = default;
  };
  struct Presence {
    Uuid from;
    friend bool operator==(const Presence&, const Presence&) = default;
  };

  std::variant<Invite, Answer, Leave, Presence> value;
  friend bool operator==(const CallSignal&, const CallSignal&) = default;
};

// The compact envelope text; "type" first in the signal, then the variant's fields in order.
std::string encode_call_signal(const CallSignal& signal);

// The signal of a call envelope, or nothing for any body that is not exactly one.
std::optional<CallSignal> decode_call_signal(std::string_view body);

// The name-based (version 5, SHA-1) UUID of the 16 bytes in the OID namespace.
Uuid call_uuid(const std::array<std::uint8_t, 16>& name);

// False for control messages: bodies whose "kind" begins with "ravik." and is not one of the
// kinds that recipients see as a message. Anything that is not such a marker is visible text.
bool is_visible_content(std::string_view body);

}  // namespace ravik::crypto
