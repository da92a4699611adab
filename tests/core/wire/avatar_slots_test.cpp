#include "core/wire/avatar_slots.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ravik::wire {
namespace avatar_slots_test {

const common::Uuid kId = *common::parse_uuid("11111111-2222-4333-8444-555555555555");
const common::Uuid kOther = *common::parse_uuid("99999999-2222-4333-8444-555555555555");

TEST(AvatarSlots, OneSlotPerOwnerKindAndId) {
  AvatarSlotTable table;
  auto a = avatar_cache_entry(table, AvatarOwner::User, kId);
  auto b = avatar_cache_entry(table, AvatarOwner::User, kId);
  auto server = avatar_cache_entry(table, AvatarOwner::Server, kId);
  auto other = avatar_cache_entry(table, AvatarOwner::User, kOther);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, server);
  EXPECT_NE(a, other);
  EXPECT_FALSE(a->result.has_value());
  EXPECT_EQ(table.slots.size(), 3u);
}

TEST(AvatarSlots, RemovedSlotStaysWithItsHolders) {
  AvatarSlotTable table;
  auto held = avatar_cache_entry(table, AvatarOwner::Server, kId);
  held->result = std::optional<Bytes>(Bytes{1, 2});
  avatar_cache_remove(table, AvatarOwner::Server, kId);
  avatar_cache_remove(table, AvatarOwner::Server, kOther);  // absent: nothing happens
  EXPECT_TRUE(table.slots.empty());
  ASSERT_TRUE(held->result.has_value());
  EXPECT_EQ(*held->result, std::optional<Bytes>(Bytes{1, 2}));
  auto fresh = avatar_cache_entry(table, AvatarOwner::Server, kId);
  EXPECT_NE(fresh, held);
  EXPECT_FALSE(fresh->result.has_value());
}

// A fetch the way the session runs it: take the slot, lock it, and ask the node only when the
// slot holds no answer yet. The node's answer arrives when the test opens `gate`.
struct World {
  explicit World(asio::io_context& ctx) : gate(ctx) { gate.expires_at(asio::steady_timer::time_point::max()); }
  AvatarSlotTable table;
  asio::steady_timer gate;
  int node_calls = 0;
  std::optional<Bytes> picture = Bytes{0x89, 'P', 'N', 'G'};
  std::vector<std::optional<Bytes>> seen;
};

asio::awaitable<void> fetch_avatar(std::shared_ptr<World> w) {
  auto slot = avatar_cache_entry(w->table, AvatarOwner::User, kId);
  auto guard = co_await slot->lock.lock();
  if (!slot->result) {
    ++w->node_calls;
    auto wait = w->gate.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
    slot->result = w->picture;
  }
  w->seen.push_back(*slot->result);
}

TEST(AvatarSlots, SecondFetchWaitsAndUsesTheFirstAnswer) {
  asio::io_context ctx;
  auto w = std::make_shared<World>(ctx);
  asio::co_spawn(ctx, fetch_avatar(w), asio::detached);
  ctx.poll();
  ASSERT_EQ(w->node_calls, 1);
  asio::co_spawn(ctx, fetch_avatar(w), asio::detached);
  ctx.poll();
  auto slot = avatar_cache_entry(w->table, AvatarOwner::User, kId);
  EXPECT_EQ(slot->lock.queued(), 1u);  // the second fetch waits on the slot, not the node
  EXPECT_TRUE(w->seen.empty());

  w->gate.cancel();
  ctx.run_for(std::chrono::seconds(5));
  EXPECT_EQ(w->node_calls, 1);
  ASSERT_EQ(w->seen.size(), 2u);
  EXPECT_EQ(w->seen[0], w->picture);
  EXPECT_EQ(w->seen[1], w->picture);

  // After the avatar changed and its slot was dropped, the next fetch asks the node again.
  avatar_cache_remove(w->table, AvatarOwner::User, kId);
  w->picture = std::nullopt;
  ctx.restart();
  w->gate.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(ctx, fetch_avatar(w), asio::detached);
  ctx.poll();
  EXPECT_EQ(w->node_calls, 2);
  w->gate.cancel();
  ctx.run_for(std::chrono::seconds(5));
  ASSERT_EQ(w->seen.size(), 3u);
  EXPECT_EQ(w->seen[2], std::nullopt);
}

}  // namespace avatar_slots_test
}  // namespace ravik::wire
