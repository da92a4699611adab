// Page head reading on 512 KiB pages built to be hard for a naive scanner: runs of tag openings
// without ends, thousands of meta tags, ampersands everywhere, one huge quoted value.
#include <benchmark/benchmark.h>

#include <string>

#include "common/html_head.h"

namespace {

constexpr std::size_t kPageLimit = 524'288;

std::string fill(std::string_view piece) {
  std::string out;
  out.reserve(kPageLimit + piece.size());
  while (out.size() < kPageLimit) out += piece;
  out.resize(kPageLimit);
  return out;
}

const std::string& page(int kind) {
  static const std::string pages[] = {
      fill("<meta<title<"),                                                     // openings, no ends
      fill("<meta property=\"og:x\" content=\"v&amp;&#x41;\" a=b c='d' / > "),  // many tags
      fill("&&&&&&&&&&&#;&#x;&#+;&amp"),                                        // unfinished references
      "<meta content=\"" + fill("x &lt; y ") + "\" property=og:title>",          // one huge value
      "<title>" + fill(" \t\n&nbsp;word\u00a0"),                                // title never closed
      fill("\xff\xfe<\xc3"),                                                    // invalid UTF-8
  };
  return pages[kind];
}

void BM_ParseHtmlMeta(benchmark::State& state) {
  const std::string& text = page(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto meta = ravik::common::parse_html_meta(text, "https://www.host.example/dir/page");
    benchmark::DoNotOptimize(meta);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseHtmlMeta)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

void BM_DecodeEntities(benchmark::State& state) {
  const std::string& text = page(2);
  for (auto _ : state) benchmark::DoNotOptimize(ravik::common::decode_entities(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeEntities)->Unit(benchmark::kMillisecond);

}  // namespace
