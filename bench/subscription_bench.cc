// Benchmarks of subscription parsing. Each reader adds its own functions.
#include <benchmark/benchmark.h>

#include <string>

#include "libyaml_baseline.h"
#include "platform/yaml.h"
#include "subscription/subscription_parser.h"
#include "subscription_documents.h"

// ---- Clash YAML: a 10,000-proxy document parsed to nodes, beside the YAML
// bridge's read of the same document and libyaml's bare event parse of it
// (no value built). Parsing to nodes should take at most 1.5 times the bare
// parse: the counter "x_bare_parse" on the first row is that ratio.
namespace {

using quelt::bench::clash_document;
using quelt::bench::share_link_subscription;

constexpr int kClashProxies = 10000;

void BM_ClashYamlToNodes(benchmark::State& state) {
  const std::string text = clash_document(kClashProxies);
  quelt::bench::BareParseRatio ratio(text);
  for (auto _ : state) {
    ratio.pace(state);
    auto nodes = quelt::subscription::SubscriptionParser::parse(text);
    if (!nodes || nodes->size() != static_cast<std::size_t>(kClashProxies)) {
      state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(nodes);
    ratio.drop(state, nodes);
  }
  ratio.report(state);
  state.SetItemsProcessed(state.iterations() * kClashProxies);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ClashYamlToNodes)->Unit(benchmark::kMillisecond);

void BM_ClashYamlBridgeRead(benchmark::State& state) {
  const std::string text = clash_document(kClashProxies);
  for (auto _ : state) {
    auto doc = quelt::yaml::read(text);
    if (!doc) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * kClashProxies);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ClashYamlBridgeRead)->Unit(benchmark::kMillisecond);

void BM_ClashYamlBareEventParse(benchmark::State& state) {
  const std::string text = clash_document(kClashProxies);
  for (auto _ : state) {
    const std::size_t events = quelt::bench::count_libyaml_events(text);
    if (events == 0) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(state.iterations() * kClashProxies);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ClashYamlBareEventParse)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- Share links: a 10,000-link subscription in Base64, as most providers
// serve it, parsed to nodes. Items per second are nodes per second.

namespace {

constexpr int kShareLinks = 10000;

void BM_Base64ShareLinksToNodes(benchmark::State& state) {
  const std::string text = share_link_subscription(kShareLinks);
  for (auto _ : state) {
    auto nodes = quelt::subscription::SubscriptionParser::parse(text);
    if (!nodes || nodes->size() != static_cast<std::size_t>(kShareLinks)) {
      state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(nodes);
  }
  state.SetItemsProcessed(state.iterations() * kShareLinks);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64ShareLinksToNodes)->Unit(benchmark::kMillisecond);

}  // namespace
