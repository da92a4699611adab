#pragma once
// What the screens of a history transfer ask the session: whether a new device may offer to
// fetch the history, the request this device waits on, and the signed requests of the
// account's other devices with the six-digit code that both devices show.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "common/uuid.h"
#include "core/session/session.h"
#include "core/wire/message_records.h"
#include "crypto/history_transfer.h"

namespace ravik::session {

// One byte 0x01 while this profile is a new device that may offer to fetch the history.
inline constexpr std::string_view kHistoryOffer = "history_offer";

// A verified request as the screens show it; the key and the signature are left behind.
struct HistoryRequestWithCode {
  common::Uuid id;
  common::Uuid device_id;
  std::string device_name;
  std::string code;  // six decimal digits, leading zeros kept
  friend bool operator==(const HistoryRequestWithCode&, const HistoryRequestWithCode&) = default;
};

// True while the offer flag is set, nothing is pending and some other device of the account is
// not revoked. With no such device the flag is cleared for good.
AsyncResult<bool> should_offer_history(SessionPtr session);
// The request this device made and waits on; none when there is none.
AsyncResult<std::optional<crypto::SavedTransferCode>> pending_history_request(SessionPtr session);
// The account's pending requests in the node's order, without this device's own and without
// those whose signature by the account's identity key does not verify.
AsyncResult<std::vector<wire::HistoryRequest>> verified_history_requests(SessionPtr session);
AsyncResult<std::vector<HistoryRequestWithCode>> history_requests_with_codes(SessionPtr session);

}  // namespace ravik::session
