#pragma once
// Steps shared by the endpoint operations' .cpp files (not for other users): requests on the
// frame with or without the bearer header, and replies read whole as records, with the variant
// that reads 404 as "absent" before check_status.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async.h"
#include "base/bytes.h"
#include "base/result.h"
#include "common/uuid.h"
#include "core/net/check_status.h"
#include "core/net/node_api.h"
#include "core/wire/json_read.h"

namespace ravik::net::calls {

template <class T>
using Reader = Result<T> (*)(const nlohmann::json&);

inline NodeRequest with_token(const NodeApi& api, std::string method, std::string_view path,
                              std::string_view token) {
  NodeRequest request(api, std::move(method), path);
  request.bearer(token);
  return request;
}

// A POST that carries nothing: no body and no content type.
inline NodeRequest bodyless_post(const NodeApi& api, std::string_view path, std::string_view token) {
  return with_token(api, "POST", path, token);
}

inline NodeRequest with_json(NodeRequest request, const nlohmann::json& body) {
  request.json(body);
  return request;
}

// The reply read whole and decoded by `read`; a body that does not decode fails the operation.
template <class T>
AsyncResult<T> fetch_as(NodeRequest request, Reader<T> read) {
  auto fetching = fetch_checked(std::move(request));
  CO_TRY(auto reply, co_await std::move(fetching));
  co_return wire::read_body<T>(as_text(reply.body), read);
}

// The same, but a 404 is "absent": none, without check_status and with the body left unread.
template <class T>
AsyncResult<std::optional<T>> fetch_unless_absent(NodeRequest request, Reader<T> read) {
  auto sending = send_request(std::move(request));
  CO_TRY(auto reply, co_await std::move(sending));
  if (reply.head().status == 404) {
    reply.abandon();
    co_return std::optional<T>();
  }
  auto checking = check_status(std::move(reply));
  CO_TRY(auto ok, co_await std::move(checking));
  auto reading = read_all(std::move(ok));
  CO_TRY(auto body, co_await std::move(reading));
  CO_TRY(auto value, wire::read_body<T>(as_text(body), read));
  co_return std::optional<T>(std::move(value));
}

// "/conversations/{id}" followed by `tail` ("/members", "/typing" …).
inline std::string conversation_path(const common::Uuid& conversation, std::string_view tail) {
  const std::string c = conversation.to_string();
  return fill_path("/conversations/{}", {c}) + std::string(tail);
}

// A reply taken as it stands, for the few whose JSON the caller looks into itself.
inline Result<nlohmann::json> read_any(const nlohmann::json& j) { return j; }

inline std::string id_text(const common::Uuid& id) { return id.to_string(); }

}  // namespace ravik::net::calls
