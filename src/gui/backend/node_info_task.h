#pragma once
// The node's public description for one address, fetched without an account.
#include <string>

#include "base/async.h"
#include "core/net/http_client.h"
#include "gui/backend/emit.h"

namespace ravik::backend {

// Sends exactly one NodeInfoLoaded naming `node_address` as given, without information when
// any step failed.
asio::awaitable<void> node_info_task(std::string node_address, net::HttpClient client, EmitPair emit);

}  // namespace ravik::backend
