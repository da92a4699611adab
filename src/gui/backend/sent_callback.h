#pragma once
// How a send that ran on its own task (a file, a forward) reports its outcome.
#include <cstdint>
#include <string>
#include <utility>

#include "base/result.h"
#include "common/uuid.h"
#include "gui/backend/emit.h"

namespace ravik::backend {

// Where the outcome of one send goes.
struct SentContext {
  EmitPair emit;
  common::Uuid conversation_id;
  common::Uuid own_user_id;
};

// Success (the node's message id and the body sent): the message as the own one, then its
// author. Failure: "the file was not sent" with the error's own text, without its causes.
void sent_callback(const SentContext& context, Result<std::pair<std::int64_t, std::string>> outcome);

}  // namespace ravik::backend
