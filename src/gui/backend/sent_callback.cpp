/*
 * Turns the outcome of a finished send into window events: a failure becomes one error text, a
 * success the new message followed by its author.
 */
#include "gui/backend/sent_callback.h"

#include <iostream>
#include <utility>
#include <vector>

#include "common/text.h"
#include "core/net/error_advice.h"
#include "gui/backend/bodies.h"
#include "gui/backend/report.h"
#include "i18n/i18n.h"

namespace ravik::backend {

void sent_callback(const SentContext& context, Result<std::pair<std::int64_t, std::string>> outcome) {
  if (!outcome.has_value()) {
    // The log gets the whole chain of causes, escaped because error text may contain line breaks;
    // the window gets only the advised text.
    std::cerr << "[send] не отправлено: " << common::escape_for_log(outcome.error().chain_text()) << '\n';
    emit(context.emit, error_status("gui-backend-sent-callback-1", {{"e", net::advised_error_text(outcome.error())}}));
    return;
  }
  const auto& [message_id, body] = *outcome;
  std::vector<ChatMessage> messages{ChatMessage{message_id, displayed(body, true)}};
  emit(context.emit, event::NewMessages{context.conversation_id, std::move(messages), false});
  emit(context.emit, event::MessageAuthor{context.conversation_id, context.own_user_id, message_id});
}

}  // namespace ravik::backend
