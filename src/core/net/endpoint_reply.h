#pragma once
// Shared steps of the endpoint operations, for their .cpp files only: an authenticated request
// on the frame, and a reply read whole as a record or a list of records.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "base/async.h"
#include "base/result.h"
#include "core/net/node_api.h"
#include "core/wire/json_read.h"

namespace ravik::net::detail {

// A request with the bearer header of `token`.
inline NodeRequest authed(const NodeApi& api, std::string method, std::string_view path, std::string_view token) {
  NodeRequest request(api, std::move(method), path);
  request.bearer(token);
  return request;
}

template <class T>
using JsonReader = Result<T> (*)(const nlohmann::json&);

// Sends the request, passes the reply through check_status and reads the whole body with `read`;
// a body that does not decode fails the whole operation.
template <class T>
AsyncResult<T> fetch_record(NodeRequest request, JsonReader<T> read) {
  auto fetching = fetch_checked(std::move(request));
  CO_TRY(auto reply, co_await std::move(fetching));
  co_return wire::read_body<T>(as_text(reply.body), read);
}

}  // namespace ravik::net::detail
