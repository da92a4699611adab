// The state the interface reads every frame: outgoing files, download statuses and the files
// directory, and the limit of two downloads at a time.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/wire/file_ref.h"
#include "core/wire/local_copy.h"
#include "crypto/primitives.h"
#include "gui/backend/files_state.h"
#include "support/temp_dir.h"

namespace ravik::backend {
namespace files_state_test {

using namespace std::chrono_literals;

common::Uuid id_of(std::uint8_t n) {
  common::Uuid u;
  u.bytes.fill(n);
  return u;
}

TEST(FilesState, DownloadStatusesFollowTheirRules) {
  FilesState state;
  const common::Uuid blob = id_of(1);
  EXPECT_TRUE(state.begin_download(blob, 100));
  EXPECT_EQ(state.file_status(blob), (FileStatus{FileStatus::Kind::kProgress, 0, 100, {}}));
  EXPECT_FALSE(state.begin_download(blob, 100));  // one runs already

  state.set_status(blob, FileStatus{FileStatus::Kind::kFailed, 0, 0, "reset"});
  EXPECT_TRUE(state.begin_download(blob, 100));  // a failure is tried again

  state.set_status(blob, FileStatus{FileStatus::Kind::kGone, 0, 0, {}});
  EXPECT_FALSE(state.begin_download(blob, 100));  // the node no longer has it
  EXPECT_EQ(state.file_status(blob)->kind, FileStatus::Kind::kGone);

  state.clear_status(blob);
  EXPECT_FALSE(state.file_status(blob).has_value());
}

TEST(FilesState, ANewFilesDirectoryClearsTheStatusesButKeepsTheOutgoingList) {
  FilesState state;
  const common::Uuid conversation = id_of(7);
  EXPECT_TRUE(state.files_list_for(conversation).empty());
  state.add_sent_file(SentFile{"a.txt", id_of(2), conversation, 0, 10});
  state.add_sent_file(SentFile{"b.txt", id_of(3), id_of(8), 0, 20});
  state.add_sent_file(SentFile{"c.txt", id_of(4), conversation, 0, 30});
  state.set_sent_progress(id_of(4), 15, 30);
  ASSERT_TRUE(state.begin_download(id_of(5), 1));

  state.set_files_dir(std::filesystem::path("/nowhere"));
  EXPECT_FALSE(state.file_status(id_of(5)).has_value());
  const std::vector<SentFile> listed = state.files_list_for(conversation);
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].name, "a.txt");
  EXPECT_EQ(listed[1], (SentFile{"c.txt", id_of(4), conversation, 15, 30}));
  state.remove_sent_file(id_of(2));
  EXPECT_EQ(state.files_list_for(conversation).size(), 1U);
}

TEST(FilesState, NoDownloadedPathBeforeAFilesDirectoryIsSet) {
  ravik::testing::TempDir dir;
  FilesState state;
  wire::FileRef file;
  file.blob_id = crypto::random_uuid_v4();
  file.key = std::string(44, 'A');
  std::ofstream(dir.path() / file.blob_id.to_string()) << "x";
  EXPECT_FALSE(state.downloaded_file_path(file).has_value());
}

// Polls `done` for up to five seconds.
bool soon(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(FilesState, ALocalCopyIsLookedUpOnceOnThePoolThenAnsweredFromMemoryUntilItChanges) {
  ravik::testing::TempDir dir;
  std::atomic<int> repaints{0};
  FilesState state;
  // Declared after the state: its threads are joined before the state goes.
  asio::thread_pool pool(1);
  state.set_files_dir(dir.path());
  const std::uint64_t pool_number = state.set_check_pool(pool.get_executor());
  state.set_repaint_handle([&repaints] { ++repaints; });
  const Bytes key = crypto::random_bytes(32);
  const common::Uuid blob = crypto::random_uuid_v4();
  std::ofstream(dir.path() / "ready") << "x";
  auto installed = wire::install_local_copy(dir.path(), dir.path() / "ready", blob, key);
  ASSERT_TRUE(installed.has_value() && installed->has_value());
  const wire::FileRef file = wire::new_file_ref(blob, key, "a.txt", "text/plain", 1);

  // The first ask starts the lookup and answers none; the lookup's end asks for a repaint.
  EXPECT_FALSE(state.downloaded_file_path(file).has_value());
  ASSERT_TRUE(soon([&] { return state.downloaded_file_path(file).has_value(); }));
  EXPECT_EQ(*state.downloaded_file_path(file), **installed);
  EXPECT_GE(repaints.load(), 1);
  // Asked every frame, it reads the disk no more; a copy gone behind its back still shows until
  // the state is told.
  for (int frame = 0; frame < 100; ++frame) ASSERT_TRUE(state.downloaded_file_path(file).has_value());
  ASSERT_TRUE(wire::remove_local_copy(dir.path(), file));
  EXPECT_TRUE(state.downloaded_file_path(file).has_value());
  EXPECT_EQ(state.local_copy_checks(), 1U);

  // Told the copy went: one more lookup, which finds none, and none is kept.
  state.forget_local_copy(blob);
  EXPECT_FALSE(state.downloaded_file_path(file).has_value());
  ASSERT_TRUE(soon([&] { return state.local_copy_checks() == 2U; }));
  for (int frame = 0; frame < 100; ++frame) ASSERT_FALSE(state.downloaded_file_path(file).has_value());
  EXPECT_EQ(state.local_copy_checks(), 2U);

  // A finished download says where its copy is: no lookup.
  state.set_local_copy(file, dir.path() / blob.to_string());
  EXPECT_EQ(state.downloaded_file_path(file), dir.path() / blob.to_string());
  // Another reference to the blob, under another key, is learnt on its own.
  const wire::FileRef other = wire::new_file_ref(blob, crypto::random_bytes(32), "b.txt", "text/plain", 1);
  EXPECT_FALSE(state.downloaded_file_path(other).has_value());
  ASSERT_TRUE(soon([&] { return state.local_copy_checks() == 3U; }));
  EXPECT_FALSE(state.downloaded_file_path(other).has_value());
  EXPECT_TRUE(state.downloaded_file_path(file).has_value());

  // Without a pool nothing is looked up: the caller's thread never reads the disk.
  state.forget_check_pool(pool_number);
  state.forget_local_copy(blob);
  for (int frame = 0; frame < 10; ++frame) EXPECT_FALSE(state.downloaded_file_path(file).has_value());
  pool.join();
  EXPECT_EQ(state.local_copy_checks(), 3U);
}

TEST(FilesState, RepaintsGoThroughTheStoredHandleOnly) {
  FilesState state;
  state.repaint_ui();  // none stored yet: nothing happens
  int repaints = 0;
  state.set_repaint_handle([&repaints] { ++repaints; });
  state.repaint_ui();
  state.repaint_ui();
  EXPECT_EQ(repaints, 2);
}

// Holds a permit until its own release flag is set; `order` records when each one got its permit.
asio::awaitable<void> hold_permit(AsyncSemaphore& permits, std::atomic<int>& running, std::atomic<int>& most,
                                  std::mutex& mu, std::vector<int>& order, int n, std::atomic<bool>& release) {
  auto acquiring = permits.acquire();
  co_await std::move(acquiring);
  const int now = running.fetch_add(1) + 1;
  for (int seen = most.load(); seen < now && !most.compare_exchange_weak(seen, now);) {
  }
  {
    std::lock_guard lock(mu);
    order.push_back(n);
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  while (!release.load()) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  running.fetch_sub(1);
  permits.release();
}

TEST(DownloadPermits, TwoRunAtATimeAndTheOthersStartInArrivalOrder) {
  AsyncSemaphore permits(2);
  asio::thread_pool pool(3);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::mutex mu;
  std::vector<int> order;
  std::array<std::atomic<bool>, 5> release{};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto wait_for = [&](const std::function<bool()>& done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return done();
  };
  auto started = [&] {
    std::lock_guard lock(mu);
    return order.size();
  };
  // Each one arrives after the one before it is running or queued.
  for (int n = 0; n < 2; ++n) {
    asio::co_spawn(pool, hold_permit(permits, running, most, mu, order, n, release[n]), asio::detached);
    ASSERT_TRUE(wait_for([&] { return running.load() == n + 1; }));
  }
  for (int n = 2; n < 5; ++n) {
    asio::co_spawn(pool, hold_permit(permits, running, most, mu, order, n, release[n]), asio::detached);
    const std::size_t queued = static_cast<std::size_t>(n - 1);
    ASSERT_TRUE(wait_for([&] { return permits.waiting() == queued; }));
  }
  EXPECT_EQ(running.load(), 2);
  // One permit freed at a time goes to the longest waiter.
  for (int n = 0; n < 3; ++n) {
    release[n].store(true);
    const std::size_t expected = static_cast<std::size_t>(n + 3);
    ASSERT_TRUE(wait_for([&] { return started() == expected; }));
    EXPECT_EQ(running.load(), 2);
  }
  for (auto& r : release) r.store(true);
  pool.join();
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace files_state_test
}  // namespace ravik::backend
