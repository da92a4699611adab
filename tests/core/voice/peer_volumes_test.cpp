/*
 * Covers participant volumes kept together in one JSON row of a key-value store. A save reads the
 * row, changes one entry and writes the whole row back; a load turns the row into live gains. The
 * in-memory store suspends inside get and put, so overlapping saves would overwrite each other's
 * entries unless they take turns. An unreadable row counts as empty, but a failed read must stop
 * the save.
 */
#include "core/voice/peer_volumes.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "support/run_async.h"

namespace ravik::voice {
namespace peer_volumes_test {

// Sets the first and last bytes so that numbers 1 and 2 match kId1 and kId2 below, which ties the
// binary id to its text form at both ends.
UserId user(std::uint8_t n) {
  UserId id;
  id.bytes[0] = 0xab;
  id.bytes[15] = n;
  return id;
}

// The key-value table in memory. Every operation first yields to the executor, so saves in
// flight really interleave.
class MemoryKv final : public crypto::KvStore {
 public:
  std::map<std::string, Bytes> rows;
  // When set, get fails with this text while put still works, so an unchanged puts count shows
  // that the save itself gave up.
  std::optional<std::string> get_error;
  int puts = 0;

  AsyncResult<std::optional<Bytes>> get(std::string key) override {
    auto ex = co_await asio::this_coro::executor;
    // Suspends here, which lets another save run between this one's read and its write.
    co_await asio::post(ex, asio::use_awaitable);
    if (get_error) co_return fail(*get_error);
    auto it = rows.find(key);
    // A missing row is a success without a value, not an error: a save goes on from the first and
    // stops at the second.
    if (it == rows.end()) co_return std::optional<Bytes>{};
    co_return std::optional<Bytes>{it->second};
  }
  AsyncResult<void> put(std::string key, Bytes value) override {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    rows[key] = std::move(value);
    ++puts;
    co_return Result<void>{};
  }
  AsyncResult<void> put_all(std::vector<std::pair<std::string, Bytes>> batch) override {
    for (auto& [key, value] : batch) rows[key] = std::move(value);
    ++puts;
    co_return Result<void>{};
  }
  std::string row() const { return std::string(as_text(rows.at("peer_volumes"))); }
};

const std::string kId1 = "ab000000-0000-0000-0000-000000000001";
const std::string kId2 = "ab000000-0000-0000-0000-000000000002";

TEST(WritePeerVolumes, ShortestNumbersInKeyOrderWithoutWhiteSpace) {
  EXPECT_EQ(write_peer_volumes({}), "{}");
  // Listed in reverse to show that the output is sorted. Widened to double, 0.35F is
  // 0.3499999940395355, so the writer must pick the shortest text for the float itself.
  UserMap<float> v = {{user(2), 0.35F}, {user(1), 0.0F}};
  EXPECT_EQ(write_peer_volumes(v), "{\"" + kId1 + "\":0,\"" + kId2 + "\":0.35}");
  EXPECT_EQ(write_peer_volumes({{user(1), 0.1F}}), "{\"" + kId1 + "\":0.1}");
}

TEST(SavePeerVolume, RemovesUnityAndClampsTheRest) {
  struct Case {
    float volume;
    std::string want;
  };
  // As with live gains, an exact 1.0 removes the entry while 1.5 is clamped and written as 1. The
  // other participant's 0.5 must survive each save.
  const Case cases[] = {
      {1.0F, "{\"" + kId2 + "\":0.5}"},
      {1.5F, "{\"" + kId1 + "\":1,\"" + kId2 + "\":0.5}"},
      {-0.2F, "{\"" + kId1 + "\":0,\"" + kId2 + "\":0.5}"},
      {0.25F, "{\"" + kId1 + "\":0.25,\"" + kId2 + "\":0.5}"},
  };
  for (const auto& c : cases) {
    auto kv = std::make_shared<MemoryKv>();
    kv->rows["peer_volumes"] = to_bytes("{\"" + kId1 + "\":0.7,\"" + kId2 + "\":0.5}");
    auto done = ravik::testing::run_async(save_peer_volume(kv, user(1), c.volume));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(kv->row(), c.want) << c.volume;
  }
}

TEST(SavePeerVolume, AnUnreadableOrMissingRowCountsAsEmpty) {
  for (const char* stored : {"not json", "[1,2]", "{\"x\":0.5}", ""}) {
    auto kv = std::make_shared<MemoryKv>();
    kv->rows["peer_volumes"] = to_bytes(stored);
    ASSERT_TRUE(ravik::testing::run_async(save_peer_volume(kv, user(2), 0.5F))) << stored;
    EXPECT_EQ(kv->row(), "{\"" + kId2 + "\":0.5}") << stored;
  }
  auto kv = std::make_shared<MemoryKv>();
  // With no row yet, saving 1.0 still writes one, holding an empty object.
  ASSERT_TRUE(ravik::testing::run_async(save_peer_volume(kv, user(1), 1.0F)));
  EXPECT_EQ(kv->row(), "{}");
}

TEST(SavePeerVolume, AStoreReadErrorWritesNothing) {
  auto kv = std::make_shared<MemoryKv>();
  kv->get_error = "disk I/O error";
  auto done = ravik::testing::run_async(save_peer_volume(kv, user(1), 0.5F));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "disk I/O error");
  // Writing after a failed read would replace all saved volumes with this single one.
  EXPECT_EQ(kv->puts, 0);
}

TEST(SavePeerVolume, SavesInFlightTogetherKeepEveryParticipant) {
  auto kv = std::make_shared<MemoryKv>();
  asio::io_context ctx;
  int finished = 0;
  for (std::uint8_t n = 1; n <= 12; ++n) {
    // The callbacks run inside ctx.run_for on this one thread, so a plain int is enough for the
    // count.
    asio::co_spawn(ctx, save_peer_volume(kv, user(n), 0.5F), [&](std::exception_ptr, Result<void> r) {
      EXPECT_TRUE(r);
      ++finished;
    });
  }
  // The same user twice: the later save's value stays.
  asio::co_spawn(ctx, save_peer_volume(kv, user(3), 0.75F), [&](std::exception_ptr, Result<void>) { ++finished; });
  // The time limit turns a save that never completes into a wrong count instead of a hang; 12
  // users plus one repeat make 13.
  ctx.run_for(std::chrono::seconds(10));
  ASSERT_EQ(finished, 13);
  auto gains = std::make_shared<PeerGains>();
  ravik::testing::run_async(load_peer_volumes(kv, gains));
  // If the saves did not take turns, several could read the same old row and each write back only
  // its own change, leaving fewer than 12 entries.
  EXPECT_EQ(gains->gains.size(), 12U);
  EXPECT_EQ(peer_gain(*gains, user(3)), 0.75F);
  EXPECT_EQ(peer_gain(*gains, user(12)), 0.5F);
}

TEST(LoadPeerVolumes, AppliesSavedVolumesAndIgnoresBadRows) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> error;
    std::size_t entries;
  };
  const Case cases[] = {
      {"{\"" + kId1 + "\":0.3,\"" + kId2 + "\":1}", {}, 1},  // a volume of 1 needs no entry
      {"{\"" + kId1 + "\":7}", {}, 1},                       // above 1: kept, clamped to 1.0
      {"garbage", {}, 0},
      {std::nullopt, {}, 0},
      {"{\"" + kId1 + "\":0.3}", "locked", 0},
  };
  for (const auto& c : cases) {
    auto kv = std::make_shared<MemoryKv>();
    if (c.stored) kv->rows["peer_volumes"] = to_bytes(*c.stored);
    // In the last case the row is good but the read fails, so no gain is applied.
    kv->get_error = c.error;
    auto gains = std::make_shared<PeerGains>();
    ravik::testing::run_async(load_peer_volumes(kv, gains));
    EXPECT_EQ(gains->gains.size(), c.entries) << c.stored.value_or("(none)");
  }
  auto kv = std::make_shared<MemoryKv>();
  kv->rows["peer_volumes"] = to_bytes("{\"" + kId1 + "\":0.3}");
  auto gains = std::make_shared<PeerGains>();
  ravik::testing::run_async(load_peer_volumes(kv, gains));
  EXPECT_FLOAT_EQ(peer_gain(*gains, user(1)), 0.3F);
}

}  // namespace peer_volumes_test
}  // namespace ravik::voice
