// Administration, history transfers and avatars.
#include "testnode/node_state.h"

namespace ravik::testnode {

struct AdminSide {};

std::shared_ptr<AdminSide> make_admin_side() { return std::make_shared<AdminSide>(); }

std::optional<Reply> route_admin(TestNode::State& /*state*/, const Caller& /*caller*/, const Route& /*route*/,
                               std::vector<Push>& /*pushes*/) {
  return std::nullopt;
}

}  // namespace ravik::testnode
