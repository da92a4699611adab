// Servers, their channels, roles and members.
#include "testnode/node_state.h"

namespace ravik::testnode {

struct ServerSide {};

std::shared_ptr<ServerSide> make_server_side() { return std::make_shared<ServerSide>(); }

std::optional<Reply> route_servers(TestNode::State& /*state*/, const Caller& /*caller*/, const Route& /*route*/,
                               std::vector<Push>& /*pushes*/) {
  return std::nullopt;
}

}  // namespace ravik::testnode
