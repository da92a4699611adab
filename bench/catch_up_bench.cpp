// Catching up after time away: messages waiting in several conversations, fetched as the window's
// backend fetches them when its connection to the node is back (every conversation at once, each
// batch processed in its turn under the MLS lock), against the MLS processing floor of the same
// messages measured in the same run: a second member of the same groups processes the very same
// messages, already fetched, one conversation after another with nothing else to wait for.
//
// Arguments: conversations and messages in each ({10, 1000} and {1, 10000}); each of the three
// repetitions sends fresh messages first (not timed), then times both.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/executor.h"
#include "base/timeout.h"
#include "bench_accounts.h"
#include "bench_ratio.h"
#include "core/session/groups.h"
#include "core/session/session.h"
#include "gui/backend/listener.h"
#include "gui/backend/wake.h"
#include "testnode/test_node.h"

namespace {

using namespace ravik;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRepetitions = 3;

using bench::run;

// alice, who writes; bob, who catches up as the backend does; carol, who gives the floor.
struct Members {
  session::SessionPtr alice, bob, carol;
  std::vector<common::Uuid> conversations;
};

AsyncResult<Members> set_up(asio::any_io_executor blocking, std::string address, fs::path dir, int conversations) {
  Members m;
  auto signing_alice = bench::sign_up(blocking, address, "alice", dir / "alice");
  CO_TRY(m.alice, co_await std::move(signing_alice));
  auto signing_bob = bench::sign_up(blocking, address, "bob", dir / "bob");
  CO_TRY(m.bob, co_await std::move(signing_bob));
  auto signing_carol = bench::sign_up(blocking, address, "carol", dir / "carol");
  CO_TRY(m.carol, co_await std::move(signing_carol));
  for (int i = 0; i < conversations; ++i) {
    for (const auto& s : {m.bob, m.carol}) {
      auto publishing = session::upload_key_packages(s);
      CO_TRYV(co_await std::move(publishing));
    }
    auto starting = session::start_group_conversation(m.alice, {"bob", "carol"}, false);
    CO_TRY(common::Uuid id, co_await std::move(starting));
    m.conversations.push_back(id);
  }
  for (const auto& s : {m.bob, m.carol}) {
    auto accepting = session::accept_pending_welcomes(s);
    CO_TRY(auto accepted, co_await std::move(accepting));
    if (accepted.size() != m.conversations.size()) co_return fail("not every Welcome was accepted");
  }
  co_return m;
}

AsyncResult<void> send_messages(Members m, int each, int round) {
  for (const common::Uuid& c : m.conversations) {
    for (int k = 0; k < each; ++k) {
      auto sending = session::send_message(m.alice, c, "round " + std::to_string(round) + " message " + std::to_string(k));
      CO_TRYV(co_await std::move(sending));
    }
  }
  co_return Result<void>{};
}

// The backend's catch-up: a fetch task per conversation, done once each has handed its batch over.
AsyncResult<std::size_t> catch_up(session::SessionPtr bob, std::vector<common::Uuid> conversations,
                                  asio::any_io_executor tasks) {
  auto [wake_tx, wake_rx] = make_channel<backend::BackendWake>();
  backend::fetch_every_conversation(bob, wake_tx, tasks, conversations);
  std::size_t messages = 0;
  for (std::size_t got = 0; got < conversations.size();) {
    auto receiving = wake_rx.recv();
    auto wake = co_await with_timeout(std::move(receiving), 600s);
    if (!wake || !*wake) co_return fail("a conversation's batch never came");
    if (const auto* batch = std::get_if<backend::wake::FetchedMessages>(&**wake)) {
      messages += batch->messages.size();
      ++got;
    }
  }
  co_return messages;
}

AsyncResult<std::vector<session::NewMessages>> fetch_only(session::SessionPtr carol, std::vector<common::Uuid> conversations) {
  std::vector<session::NewMessages> out;
  for (const common::Uuid& c : conversations) {
    auto getting = session::get_new_messages(carol, c);
    CO_TRY(session::NewMessages got, co_await std::move(getting));
    out.push_back(std::move(got));
  }
  co_return out;
}

// The floor: the messages, already in memory, processed and kept one conversation after another.
AsyncResult<std::size_t> process_only(session::SessionPtr carol, std::vector<common::Uuid> conversations,
                                      std::vector<session::NewMessages> fetched) {
  std::size_t messages = 0;
  for (std::size_t i = 0; i < conversations.size(); ++i) {
    auto guard = co_await carol->mls_lock.lock();
    auto processing = session::process_new_messages(carol, conversations[i], std::move(fetched[i]));
    CO_TRY(auto batch, co_await std::move(processing));
    messages += batch.size();
  }
  co_return messages;
}

void BM_CatchUp(benchmark::State& state) {
  const int conversations = static_cast<int>(state.range(0));
  const int each = static_cast<int>(state.range(1));
  const std::size_t total = static_cast<std::size_t>(conversations) * static_cast<std::size_t>(each);
  const fs::path dir = fs::temp_directory_path() / ("ravik-catch-up-bench-" + std::to_string(getpid()));
  std::vector<double> caught, floors;
  {
    testnode::TestNode node;
    Executor exec(4, 2);
    auto members = run(set_up(exec.blocking(), node.address(), dir, conversations));
    if (!members) {
      state.SkipWithError(members.error().text().c_str());
    } else {
      for (auto _ : state) {
        for (int rep = 0; rep < kRepetitions; ++rep) {
          auto sent = run(send_messages(*members, each, rep));
          if (!sent) {
            state.SkipWithError(sent.error().text().c_str());
            break;
          }
          Result<std::size_t> got = fail("not caught up");
          caught.push_back(bench::seconds_of(
              [&] { got = run(catch_up(members->bob, members->conversations, exec.workers())); }));
          auto fetched = run(fetch_only(members->carol, members->conversations));
          if (!got || !fetched) {
            state.SkipWithError(!got ? got.error().text().c_str() : fetched.error().text().c_str());
            break;
          }
          Result<std::size_t> processed = fail("not processed");
          floors.push_back(bench::seconds_of(
              [&] { processed = run(process_only(members->carol, members->conversations, std::move(*fetched))); }));
          if (!processed || *got != total || *processed != total) {
            state.SkipWithError("a message was missing");
            break;
          }
        }
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (caught.size() != static_cast<std::size_t>(kRepetitions) || floors.size() != caught.size()) return;
  const std::string name = std::to_string(conversations) + " conversations x " + std::to_string(each) +
                           " messages: catch-up / the MLS processing floor";
  bench::print_ratio(name, caught, floors, "<= 1.2", "ms", 1e3, "catch-up", "floor");
  state.counters["catch_up_ms"] = 1e3 * bench::spread_of(caught).median;
  state.counters["floor_ms"] = 1e3 * bench::spread_of(floors).median;
}

}  // namespace

BENCHMARK(BM_CatchUp)
    ->Args({10, 1000})
    ->Args({1, 10000})
    ->ArgNames({"conversations", "each"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
