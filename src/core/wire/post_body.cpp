#include "core/wire/post_body.h"

#include "core/wire/b64.h"

namespace ravik::wire {

nlohmann::json message_post_body(ByteView ciphertext, bool push, bool mention_everyone) {
  nlohmann::json body = nlohmann::json::object();
  body["ciphertext"] = to_b64(ciphertext);
  if (!push) {
    // A message nobody is notified of cannot notify everyone either.
    body["push"] = false;
    return body;
  }
  if (mention_everyone) body["mention_everyone"] = true;
  return body;
}

}  // namespace ravik::wire
