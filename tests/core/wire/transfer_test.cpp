/*
 * Covers the time limit computed from a transfer's size and the table that holds one entry per
 * running transfer. A task registers an id, gets an entry or null, and writes its done and total
 * counts into that entry. Others read the progress or cancel through the table by id.
 * Unregistering frees the id, while an entry that is still held can be used on its own.
 */
#include "core/wire/transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace ravik::wire {
namespace transfer_test {

using namespace std::chrono_literals;

Uuid id_of(std::uint8_t n) {
  Uuid id;
  id.bytes.fill(n);
  return id;
}

TEST(TransferTimeout, ThirtySecondsPlusOneMillisecondPer32Bytes) {
  struct Case {
    std::uint64_t size;
    std::chrono::milliseconds want;
  };
  // The division rounds down: 1,048,592 / 32 is 32,768.5, so the limit is 30,000 + 32,768 = 62,768
  // ms.
  const Case cases[] = {
      {0, 30'000ms},
      {31, 30'000ms},
      {32, 30'001ms},
      {63, 30'001ms},
      {32'000, 31'000ms},
      {1'048'592, 62'768ms},  // one sealed 1 MiB part
      {UINT64_MAX, std::chrono::milliseconds(30'000 + static_cast<std::int64_t>(UINT64_MAX / 32))},
  };
  for (const auto& c : cases) EXPECT_EQ(transfer_timeout(c.size), c.want) << c.size;
  // Sizes 32 bytes apart must differ by one millisecond even at the top of the range, so the
  // result may neither wrap nor stop at a cap.
  EXPECT_GT(transfer_timeout(UINT64_MAX), transfer_timeout(UINT64_MAX - 32));
}

TEST(TransferTable, OneEntryPerIdUntilUnregistered) {
  TransferTable table;
  const Uuid a = id_of(1);
  auto first = register_transfer(table, a);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->done, 0u);
  EXPECT_EQ(first->total, 0u);
  EXPECT_FALSE(is_cancelled(*first));
  EXPECT_EQ(register_transfer(table, a), nullptr);  // already running
  EXPECT_NE(register_transfer(table, id_of(2)), nullptr);

  unregister_transfer(table, a);
  EXPECT_EQ(transfer_entry(table, a), nullptr);
  auto second = register_transfer(table, a);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);

  // The old entry lives on with its task but no longer answers for the id.
  set_done(*first, 99);
  cancel_transfer(table, a);
  EXPECT_FALSE(is_cancelled(*first));
  EXPECT_TRUE(is_cancelled(*second));
  EXPECT_EQ(transfer_progress(table, a), (TransferSnapshot{0, 0}));
}

TEST(TransferTable, ProgressAndCancelThroughTheTable) {
  TransferTable table;
  const Uuid a = id_of(7);
  EXPECT_EQ(transfer_progress(table, a), std::nullopt);
  cancel_transfer(table, a);  // no entry: nothing happens
  unregister_transfer(table, a);

  auto entry = register_transfer(table, a);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(transfer_progress(table, a), (TransferSnapshot{0, 0}));  // total not known yet
  set_total(*entry, 3'000'000);
  set_done(*entry, 1'048'576);
  EXPECT_EQ(transfer_progress(table, a), (TransferSnapshot{1'048'576, 3'000'000}));
  EXPECT_EQ(transfer_entry(table, a), entry);

  cancel_transfer(table, a);
  EXPECT_TRUE(is_cancelled(*entry));
  cancel_transfer(table, a);  // stays cancelled
  set_done(*entry, 2'000'000);
  EXPECT_TRUE(is_cancelled(*entry));
}

TEST(TransferTable, ConcurrentRegistrationsOfOneIdGiveOneEntry) {
  TransferTable table;
  const Uuid a = id_of(3);
  // Atomic because eight threads may raise it. Nothing unregisters the id, so of the 1600 attempts
  // exactly one may get an entry.
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        if (register_transfer(table, a)) ++won;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won, 1);
}

}  // namespace transfer_test
}  // namespace ravik::wire
