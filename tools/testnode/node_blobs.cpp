// Encrypted file blobs uploaded in parts.
#include "testnode/node_state.h"

namespace ravik::testnode {

struct BlobSide {};

std::shared_ptr<BlobSide> make_blob_side() { return std::make_shared<BlobSide>(); }

std::optional<Reply> route_blobs(TestNode::State& /*state*/, const Caller& /*caller*/, const Route& /*route*/,
                               std::vector<Push>& /*pushes*/) {
  return std::nullopt;
}

}  // namespace ravik::testnode
