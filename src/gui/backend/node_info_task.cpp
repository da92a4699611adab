/*
 * Asks one node for its public description and answers with a single event; when the request
 * fails, the error is dropped and the event carries no information.
 */
#include "gui/backend/node_info_task.h"

#include <utility>

#include "core/net/endpoints_node_info.h"
#include "core/net/node_api.h"

namespace ravik::backend {

asio::awaitable<void> node_info_task(std::string node_address, net::HttpClient client, EmitPair out) {
  auto asking = net::api_get_info(net::node_api_base(node_address, std::move(client)));
  Result<wire::NodeInfo> info = co_await std::move(asking);
  std::optional<wire::NodeInfo> known;
  if (info.has_value()) known = std::move(*info);
  // The address is moved only now, after the request was built from it.
  emit(out, event::NodeInfoLoaded{std::move(node_address), std::move(known)});
}

}  // namespace ravik::backend
