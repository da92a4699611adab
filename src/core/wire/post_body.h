#pragma once
// The JSON body under which every MLS application message is posted to the node.
#include <nlohmann/json.hpp>

#include "base/bytes.h"

namespace ravik::wire {

// {"ciphertext": base64} alone for visible content, with "mention_everyone": true when visible
// content mentions everyone, or with "push": false for content that is not visible. "push" is
// never written as true and "mention_everyone" never as false. The object keeps its keys in
// ascending byte order, so dump() writes them so.
nlohmann::json message_post_body(ByteView ciphertext, bool push, bool mention_everyone);

}  // namespace ravik::wire
