#pragma once
// Reports of messages and what moderators do about them: filing a report, a server's report
// list, resolving a report (with or without deleting the message), and moderated deletions.
#include "gui/backend/loop.h"

namespace ravik::backend {

asio::awaitable<void> handle(LoopState& state, command::ReportMessage c);
asio::awaitable<void> handle(LoopState& state, command::FetchReports c);
asio::awaitable<void> handle(LoopState& state, command::ResolveReport c);
asio::awaitable<void> handle(LoopState& state, command::FetchModeratedDeletes c);
asio::awaitable<void> handle(LoopState& state, command::ModeratorDelete c);

}  // namespace ravik::backend
