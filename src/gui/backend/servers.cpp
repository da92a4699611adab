// Servers and channels: creating them, the sidebar's lists, slow mode, and leaving, handing
// over and deleting a server.
#include <string>
#include <utility>
#include <vector>

#include "core/session/server_changes.h"
#include "core/session/servers.h"
#include "core/wire/node_errors.h"
#include "gui/backend/membership.h"

namespace ravik::backend {

namespace {

using session::SessionPtr;

// The channel name told to the window when the command gives none. The session call gets the
// command's empty value and not this name, so the two sides have to agree on the default.
constexpr std::string_view kDefaultChannelName = "general";

// Keeps the order of the input and copies the names, as the source is const. Stickers go through
// here as well as emojis, because both readings give the same element type.
std::vector<NamedId> named_ids(const std::vector<wire::ServerEmoji>& items) {
  std::vector<NamedId> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(NamedId{item.id, item.name});
  return out;
}

// Slow modes are an addition to the channel list: when the reading fails, nothing is emitted and
// no error is shown.
asio::awaitable<void> emit_slow_modes(LoopState& state, SessionPtr session, Uuid server_id) {
  auto reading = session::channel_slow_modes(session, server_id);
  auto slow_modes = co_await std::move(reading);
  if (slow_modes.has_value()) emit(state.emit, event::ChannelSlowModes{std::move(*slow_modes), server_id});
}

// The refresh command passes true to have a failure told. After leaving or deleting a server it is
// false, as the notice has already confirmed the outcome.
asio::awaitable<void> emit_servers(LoopState& state, SessionPtr session, bool report_failure) {
  auto listing = session::list_servers(session);
  auto servers = co_await std::move(listing);
  if (servers.has_value()) {
    emit(state.emit, event::Servers{std::move(*servers)});
  } else if (report_failure) {
    emit_failure(state.emit, servers.error());
  }
}

// Leaving and deleting end alike: the notice and the server list, or the failure.
asio::awaitable<void> report_server_gone(LoopState& state, SessionPtr session, Result<void> done,
                                         std::string_view notice_id) {
  // A failed leave or delete stops before the notice and the server list, so the window keeps
  // showing the server.
  if (!done.has_value()) {
    emit(state.emit, event::ErrorText{wire::error_text(done.error())});
    co_return;
  }
  emit_notice(state.emit, notice_id);
  auto listing = emit_servers(state, session, false);
  co_await std::move(listing);
}

}  // namespace

asio::awaitable<void> handle(LoopState& state, command::CreateServer c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  // The name is passed without a move because the ServerCreated event below still needs it.
  auto creating = session::create_server(session, c.name, c.first_channel);
  auto created = co_await std::move(creating);
  if (!created.has_value()) {
    emit_failure(state.emit, created.error());
    co_return;
  }
  // Awaited to its end before ServerCreated is emitted, so the refresh of the conversations comes
  // ahead of the event that names the new server and channel.
  auto listing = emit_conversations(session, state.emit);
  co_await std::move(listing);
  // A first channel of "lobby" is reported as "lobby" and a missing one as "general". A name that
  // is present but empty stays empty, since only absence picks the default.
  std::string channel_name = c.first_channel.value_or(std::string(kDefaultChannelName));
  emit(state.emit, event::ServerCreated{std::move(c.name), std::move(channel_name), created->first, created->second});
}

asio::awaitable<void> handle(LoopState& state, command::RefreshServers) {
  if (!state.session) co_return;
  auto listing = emit_servers(state, state.session, true);
  co_await std::move(listing);
}

asio::awaitable<void> handle(LoopState& state, command::FetchServerChannels c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  const Uuid server_id = c.server_id;
  // The readings below run one after another, each with its own event, so the window fills step by
  // step. Only a failure of the channels is reported, and even then the later readings still run;
  // the others fail silently.
  auto listing = session::server_channels(session, server_id);
  auto channels = co_await std::move(listing);
  if (channels.has_value()) {
    std::vector<ChannelEntry> entries;
    entries.reserve(channels->size());
    // The names are moved out of the result, so the channels must not be read from it after this
    // loop.
    for (auto& ch : *channels) entries.push_back(ChannelEntry{ch.id, std::move(ch.name), ch.is_private});
    emit(state.emit, event::ServerChannels{std::move(entries), server_id});
  } else {
    emit_failure(state.emit, channels.error());
  }
  auto reading_categories = session::server_categories(session, server_id);
  auto categories = co_await std::move(reading_categories);
  auto reading_map = session::channel_categories(session, server_id);
  auto placed = co_await std::move(reading_map);
  // Categories and the placement of channels in them go out as one event, and only when both
  // readings worked. If either fails, neither is emitted, so the window never gets categories
  // without knowing which channels belong to them.
  if (categories.has_value() && placed.has_value()) {
    std::vector<NamedId> pairs;
    pairs.reserve(categories->size());
    for (auto& category : *categories) pairs.push_back(NamedId{category.id, std::move(category.name)});
    emit(state.emit, event::ServerCategories{std::move(pairs), std::move(*placed), server_id});
  }
  auto reading_emojis = session::server_emojis(session, server_id);
  auto emojis = co_await std::move(reading_emojis);
  if (emojis.has_value()) emit(state.emit, event::ServerEmojis{named_ids(*emojis), server_id});
  auto reading_stickers = session::server_stickers(session, server_id);
  auto stickers = co_await std::move(reading_stickers);
  if (stickers.has_value()) emit(state.emit, event::ServerStickers{named_ids(*stickers), server_id});
  // Shares the helper with SetSlowMode, so both commands deliver the modes in the same event for
  // the whole server.
  auto slowing = emit_slow_modes(state, session, server_id);
  co_await std::move(slowing);
}

asio::awaitable<void> handle(LoopState& state, command::SetSlowMode c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto setting = session::set_slow_mode(session, c.server_id, c.channel_id, c.seconds);
  auto set = co_await std::move(setting);
  if (!set.has_value()) {
    emit_failure(state.emit, set.error());
    co_return;
  }
  // Success has no notice. The modes are read back instead of echoing the requested seconds, so
  // the window shows what the server now holds.
  auto slowing = emit_slow_modes(state, session, c.server_id);
  co_await std::move(slowing);
}

asio::awaitable<void> handle(LoopState& state, command::CreateChannel c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto creating = session::create_channel(session, c.server_id, c.name, c.is_private, c.voice_encrypted);
  auto created = co_await std::move(creating);
  if (!created.has_value()) {
    emit_failure(state.emit, created.error());
    co_return;
  }
  // As with a new server, the conversations are refreshed first and the creation event follows,
  // with the name moved only at this last use.
  auto listing = emit_conversations(session, state.emit);
  co_await std::move(listing);
  emit(state.emit, event::ChannelCreated{c.server_id, *created, std::move(c.name), c.is_private});
}

asio::awaitable<void> handle(LoopState& state, command::LeaveServer c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto leaving = session::leave_server(session, c.server_id);
  // The result is passed on unchecked, because report_server_gone handles both outcomes.
  auto left = co_await std::move(leaving);
  auto reporting = report_server_gone(state, session, std::move(left), "gui-backend-spawn-backend-35");
  co_await std::move(reporting);
}

asio::awaitable<void> handle(LoopState& state, command::DeleteServer c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto deleting = session::delete_server(session, c.server_id);
  auto deleted = co_await std::move(deleting);
  auto reporting = report_server_gone(state, session, std::move(deleted), "gui-backend-spawn-backend-36");
  co_await std::move(reporting);
}

asio::awaitable<void> handle(LoopState& state, command::TransferServerOwnership c) {
  if (!state.session) co_return;
  SessionPtr session = state.session;
  auto handing = session::transfer_server_ownership(session, c.server_id, c.new_owner_id);
  auto handed = co_await std::move(handing);
  // A refused handover ends here, before the notice and the member list, so the window keeps the
  // owner it already shows.
  if (!handed.has_value()) {
    emit(state.emit, event::ErrorText{wire::error_text(handed.error())});
    co_return;
  }
  emit_notice(state.emit, "gui-backend-spawn-backend-37");
  // The handover changes the standing of two members, so the member list is read again and the
  // server list is not.
  auto listing = emit_server_members(state.emit, session, c.server_id);
  co_await std::move(listing);
}

}  // namespace ravik::backend
