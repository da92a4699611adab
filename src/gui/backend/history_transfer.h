#pragma once
// Moving the stored history to a new device of the account: the document written from this
// device's store and read into another's, the new device's request with its six-digit code,
// the old device's sealed upload, and the poll by which the new device picks it up.
#include <cstddef>
#include <string>
#include <variant>

#include "base/async.h"
#include "core/session/history_transfers.h"
#include "core/session/session.h"
#include "gui/backend/loop.h"

namespace ravik::backend {

asio::awaitable<void> handle(LoopState& state, command::RequestHistoryTransfer c);
asio::awaitable<void> handle(LoopState& state, command::DismissHistoryBanner c);
asio::awaitable<void> handle(LoopState& state, command::SendHistory c);

struct HistoryDocumentBytes {
  std::string document;
  std::size_t messages = 0;
};
// The raw document of every stored conversation; the attachments present here go along as
// fresh uploads that only `for_device` may read.
AsyncResult<HistoryDocumentBytes> build_history_document(session::SessionPtr session, Uuid for_device);
// Stores the document's messages of the conversations this device holds and fetches the file
// copies; the number of messages stored with an id above 0.
AsyncResult<std::size_t> import_history(session::SessionPtr session, std::string document);

// The new device's side.
AsyncResult<std::string> request_history_transfer(session::SessionPtr session);
// The old device's side; the number of messages sent.
AsyncResult<std::size_t> send_history(session::SessionPtr session, Uuid request_id);

namespace history_outcome {
struct Nothing {};
struct Imported {
  std::size_t messages = 0;
};
struct Failed {
  Error error;
};
}  // namespace history_outcome
using HistoryOutcome = std::variant<history_outcome::Nothing, history_outcome::Imported, history_outcome::Failed>;

// The requests of the account's other devices as the interface lists them.
event::HistoryRequests history_requests_event(std::vector<session::HistoryRequestWithCode> requests);

// Picks up and imports the history sent for this device's saved request, when it has come.
asio::awaitable<HistoryOutcome> poll_history_transfer(session::SessionPtr session);

}  // namespace ravik::backend
