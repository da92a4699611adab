// 1,000 small GETs, 50 in flight at a time, to the loopback server: requests per second and how
// many connections the pool had to open for them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <vector>

#include "base/executor.h"
#include "core/net/http_client.h"
#include "testnode/loopback_server.h"

namespace {

using ravik::net::HttpClient;
using ravik::net::HttpRequest;
namespace asio = boost::asio;

// Each timed iteration starts kInFlight coroutines that share one client and one atomic counter,
// then blocks on their futures and sums the successes. Server, executor and client are built
// before the timed loop, so the connection counts cover all iterations together.
constexpr int kRequests = 1000;
constexpr int kInFlight = 50;

// One of the 50 lanes: takes the next request number until all are sent.
asio::awaitable<int> lane(HttpClient client, std::string url, std::shared_ptr<std::atomic<int>> next) {
  int ok = 0;
  // fetch_add returns the old value, so numbers 0 to 999 are each sent once; every lane also makes
  // one claim past the end, leaving the counter at 1050.
  while (next->fetch_add(1) < kRequests) {
    HttpRequest req;
    req.url = url;
    auto op = client.send(std::move(req));
    auto r = co_await std::move(op);
    // A failed request is not retried: its number is spent, and it shows only as a shortfall in
    // the sum.
    if (r && r->status == 200) ++ok;
  }
  co_return ok;
}

void BM_SmallGets(benchmark::State& state) {
  ravik::testnode::LoopbackServer server;
  server.on("GET", "/small", [](const ravik::testnode::Request&) {
    return ravik::testnode::Reply{.body = "{\"ok\":true}"};
  });
  ravik::Executor exec;
  auto client = HttpClient::create();
  if (!client) {
    state.SkipWithError("no HTTP client");
    return;
  }
  const std::string url = server.url("/small");
  std::int64_t failed = 0;
  for (auto _ : state) {
    // A counter kept from the last iteration would already be past kRequests, and nothing would be
    // sent.
    auto next = std::make_shared<std::atomic<int>>(0);
    std::vector<std::future<int>> lanes;
    for (int i = 0; i < kInFlight; ++i) {
      lanes.push_back(asio::co_spawn(exec.workers(), lane(*client, url, next), asio::use_future));
    }
    int ok = 0;
    for (auto& f : lanes) ok += f.get();
    failed += kRequests - ok;
  }
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRequests, benchmark::Counter::kIsRate);
  state.counters["connections_opened"] = static_cast<double>(client->stats().connections_opened);
  state.counters["server_connections"] = static_cast<double>(server.connections_accepted());
  state.counters["failed"] = static_cast<double>(failed);
  if (failed != 0) state.SkipWithError("some requests failed");
}

// Wall time is needed because the requests run on the executor's threads while this one mostly
// waits; its CPU time would inflate the rate.
BENCHMARK(BM_SmallGets)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
