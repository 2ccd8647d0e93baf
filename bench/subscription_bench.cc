// Benchmarks of subscription parsing. Each reader adds its own functions.
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <string>

#include "platform/yaml.h"
#include "subscription/subscription_parser.h"
#include "subscription_documents.h"

// ---- Clash YAML: a 10,000-proxy document parsed to nodes, against the bare
// YAML load of the same document (the platform bridge the parser uses, and
// yaml-cpp's own node tree underneath it).
namespace {

using quelt::bench::clash_document;
using quelt::bench::share_link_subscription;

constexpr int kClashProxies = 10000;

void BM_ClashYamlToNodes(benchmark::State& state) {
  const std::string text = clash_document(kClashProxies);
  for (auto _ : state) {
    auto nodes = quelt::subscription::SubscriptionParser::parse(text);
    if (!nodes || nodes->size() != static_cast<std::size_t>(kClashProxies)) {
      state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(nodes);
  }
  state.SetItemsProcessed(state.iterations() * kClashProxies);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ClashYamlToNodes)->Unit(benchmark::kMillisecond);

void BM_ClashYamlBridgeLoad(benchmark::State& state) {
  const std::string text = clash_document(kClashProxies);
  for (auto _ : state) {
    auto doc = quelt::yaml::read(text);
    if (!doc) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * kClashProxies);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ClashYamlBridgeLoad)->Unit(benchmark::kMillisecond);

void BM_ClashYamlCppLoad(benchmark::State& state) {
  const std::string text = clash_document(kClashProxies);
  for (auto _ : state) {
    YAML::Node doc = YAML::Load(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * kClashProxies);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ClashYamlCppLoad)->Unit(benchmark::kMillisecond);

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
