// Memory and time of reading node replies: the heap the reader holds while a record reader runs,
// per byte of input, for a reply of the usual shape and for shapes that cost the most per byte.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/wire/json_read.h"

namespace {

using ravik::Result;

// Nearly all of each item is one 6,000-character string, so 2,000 items make about 12 MB of input
// with few JSON values per byte.
std::string messages_reply(std::size_t count) {
  std::string out = "[";
  const std::string ciphertext(6000, 'A');
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += R"({"id":)" + std::to_string(i + 1) +
           R"(,"sender_user_id":"0a1b2c3d-0000-4000-8000-00000000000a","ciphertext":")" + ciphertext +
           R"(","created_at":"2026-01-01T00:00:00Z"})";
  }
  return out + "]";
}

// The result is count x (item length + 1) + 1 bytes long: two million "[]" give 6,000,001. A count
// of 0 gives "[]".
std::string repeated(std::string_view item, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += item;
  }
  return out + "]";
}

// Reads the allocator's in-use figure before the parse and again inside the callback, while the
// parsed document is still alive. After read_body returns it would be too late to see it.
void held_per_input_byte(benchmark::State& state, const std::string& body) {
  double factor = 0;
  for (auto _ : state) {
    // Taken when the body already exists, so the input itself is not counted.
    const std::size_t before = mallinfo2().uordblks;
    // If the body is rejected and the callback never runs, the difference stays 0.
    std::size_t during = before;
    auto r = ravik::wire::read_body<int>(body, [&](const nlohmann::json&) -> Result<int> {
      during = mallinfo2().uordblks;
      return 1;
    });
    benchmark::DoNotOptimize(r);
    // Overwritten in each iteration, so the counter shows the last one. Holding 12,000,002 bytes
    // for an input of 6,000,001 would give 2.
    factor = static_cast<double>(during - before) / static_cast<double>(body.size());
  }
  state.counters["held_per_byte"] = factor;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_MessagesReply(benchmark::State& state) { held_per_input_byte(state, messages_reply(2000)); }
void BM_EmptyArrays(benchmark::State& state) { held_per_input_byte(state, repeated("[]", 2'000'000)); }
void BM_EmptyObjects(benchmark::State& state) { held_per_input_byte(state, repeated("{}", 2'000'000)); }
void BM_SmallObjects(benchmark::State& state) { held_per_input_byte(state, repeated(R"({"a":0})", 1'000'000)); }
void BM_EmptyStrings(benchmark::State& state) { held_per_input_byte(state, repeated(R"("")", 2'000'000)); }
void BM_Zeros(benchmark::State& state) { held_per_input_byte(state, repeated("0", 3'000'000)); }

BENCHMARK(BM_MessagesReply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyArrays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyStrings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zeros)->Unit(benchmark::kMillisecond);

}  // namespace
