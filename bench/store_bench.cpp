// The local store on a real file: 10,000 message rows inserted one statement each, and the
// history of a conversation read back with its last 200 rows taken, as a chat view does.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/executor.h"
#include "core/store/store.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ravik::store::Store;

constexpr int kRows = 10'000;
constexpr std::size_t kShown = 200;
const std::string kConv = "0a1b2c3d-0000-4000-8000-000000000001";
const std::string kOther = "0a1b2c3d-0000-4000-8000-000000000002";
const std::string kUser = "5e5e5e5e-0000-4000-8000-0000000000aa";

// A fresh directory, removed with the object.
struct ScratchDir {
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "ravik-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> op, std::shared_ptr<std::promise<T>> out) {
  out->set_value(co_await std::move(op));
}

template <class T>
T run(ravik::Executor& exec, asio::awaitable<T> op) {
  auto out = std::make_shared<std::promise<T>>();
  auto fut = out->get_future();
  asio::co_spawn(exec.workers(), deliver<T>(std::move(op), out), asio::detached);
  return fut.get();
}

asio::awaitable<int> insert_rows(Store store, std::string conv, int first, int count) {
  int failed = 0;
  const std::string text = "a message of ordinary length, about as long as people write them";
  for (int i = first; i < first + count; ++i) {
    std::optional<std::string> at = "2026-12-15T20:00:00Z";
    auto op = ravik::store::insert_message(store, conv, i, kUser, text, std::move(at));
    auto r = co_await std::move(op);
    if (!r) ++failed;
  }
  co_return failed;
}

Store open_store(ravik::Executor& exec, const fs::path& dir) {
  auto s = run(exec, Store::open(exec.blocking(), dir / "store.sqlite"));
  if (!s) throw std::runtime_error(s.error().text());
  return *s;
}

void BM_Insert10000Messages(benchmark::State& state) {
  ravik::Executor exec(2, 4);
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    auto store = open_store(exec, dir.path);
    state.ResumeTiming();
    if (run(exec, insert_rows(store, kConv, 1, kRows)) != 0) state.SkipWithError("an insert failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Insert10000Messages)->Unit(benchmark::kMillisecond)->UseRealTime();

asio::awaitable<std::size_t> last_rows(Store store, std::string conv) {
  auto op = ravik::store::conversation_messages(store, conv);
  auto rows = co_await std::move(op);
  if (!rows) co_return 0;
  const std::size_t from = rows->size() > kShown ? rows->size() - kShown : 0;
  std::vector<ravik::store::HistoryRow> shown(rows->begin() + static_cast<std::ptrdiff_t>(from), rows->end());
  co_return shown.size();
}

// arg 0: the conversation holds all 10,000 rows; arg 1: it holds 200 among 10,000.
void BM_LoadLast200(benchmark::State& state) {
  ravik::Executor exec(2, 4);
  ScratchDir dir;
  auto store = open_store(exec, dir.path);
  const bool whole = state.range(0) == 0;
  int failed = whole ? run(exec, insert_rows(store, kConv, 1, kRows))
                     : run(exec, insert_rows(store, kOther, 1, kRows - static_cast<int>(kShown))) +
                           run(exec, insert_rows(store, kConv, 1, static_cast<int>(kShown)));
  if (failed != 0) state.SkipWithError("an insert failed");
  for (auto _ : state) {
    if (run(exec, last_rows(store, kConv)) != kShown) state.SkipWithError("wrong row count");
  }
}
BENCHMARK(BM_LoadLast200)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
