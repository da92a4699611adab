#pragma once
// The node's push connection: a WebSocket to the API base's "/ws", opened with the bearer
// token, over which the node names conversations that have something new to fetch.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "common/uuid.h"

namespace ravik::net {

// The WebSocket URL of an API base: the first "http://" becomes "ws://", then the first
// "https://" becomes "wss://", and "/ws" is appended.
std::string websocket_url(std::string_view api_base);

// A data message of the connection; control frames never surface (the layer answers pings).
struct WsMessage {
  bool text = true;
  std::string payload;
};

inline constexpr std::chrono::milliseconds kWsSilenceLimit{std::chrono::seconds(60)};
// The largest message read whole. Notices are tens of bytes, but a node is free to add members
// to them; a larger message is read past piece by piece, never held, and logged, and the
// connection stays open (dropping it would miss the notice again at every reconnect).
inline constexpr std::size_t kWsMessageLimit = std::size_t{1} << 20;

// An open WebSocket, over TCP ("ws") or TLS ("wss"), with one reader. Dropping it closes the
// connection.
class WsStream {
 public:
  WsStream(WsStream&&) noexcept;
  WsStream& operator=(WsStream&&) noexcept;
  ~WsStream();

  // The next data message; none once the stream has ended (the node closed it, or it was closed
  // already). Every frame of any kind, pings and pongs among them, starts the wait anew; when
  // `silence` passes without one the connection is given up with "core-listen-1".
  AsyncResult<std::optional<WsMessage>> read(std::chrono::milliseconds silence = kWsSilenceLimit);

  struct Impl;

 private:
  friend struct WsAccess;
  explicit WsStream(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// How long each step of opening the connection may take; a step that stalls fails the attempt
// with an error whose payload is TimedOut. Name resolution is left to the system's own limits.
struct WsConnectLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};  // TCP connect
  std::chrono::milliseconds tls{std::chrono::seconds(10)};      // TLS handshake ("wss")
  std::chrono::milliseconds upgrade{std::chrono::seconds(10)};  // upgrade request to its reply
};

// Opens the connection for `api_base` with "Authorization: Bearer <token>". One attempt: no
// retry, no frame sent or read. A refused upgrade is the HttpError of the node's reply; a URL
// that does not parse is "core-connect-ws-1", one without a host "core-connect-ws-2"; other
// failures carry the WebSocket client's own text. "wss" checks the node's certificate against
// the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR honoured).
AsyncResult<WsStream> connect_ws(std::string api_base, std::string token, WsConnectLimits limits = {});

// The conversation a notice frame names: a JSON object whose "conversation_id" is a string
// that reads as a UUID; none for anything else.
std::optional<common::Uuid> read_ws_notice(std::string_view text);

// The push protocol: reads the stream until it ends, calling `on_notice` at once for every
// notice (the callee starts its fetch without the reader waiting for it); every other frame is
// ignored. A clean end of the stream is success; silence and read errors are errors.
AsyncResult<void> read_ws_notices(WsStream stream, std::function<void(common::Uuid)> on_notice,
                                  std::chrono::milliseconds silence = kWsSilenceLimit);

}  // namespace ravik::net
