// Node lists as the core handles them: read from the cached JSON text,
// written back, and compared through their canonical text. Reports nodes per
// second and, as counters, the heap peak of one pass over the list and the
// process's maximum resident set.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "node/canonical.h"
#include "node/node_value.h"
#include "node/standard_node.h"

namespace {

// Bytes currently held through the replaced operator new, counted by malloc_usable_size rather
// than the requested size, so an allocation and its release always move it by the same amount.
std::atomic<std::int64_t> g_live_bytes{0};
// Highest value g_live_bytes has reached since a MemoryCounter last reset it.
std::atomic<std::int64_t> g_peak_bytes{0};

// Adds the block's usable size and raises the peak only if the new live total exceeds it. A failed
// compare_exchange_weak reloads `peak`, so the loop retries until the peak is at least `live`. For
// example, peak 100 and live 120 store 120, while live 90 leaves 100.
void note_allocation(void* p) {
  const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t live = g_live_bytes.fetch_add(n) + n;
  std::int64_t peak = g_peak_bytes.load();
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
}

// Out of line so that the compiler does not pair this free() with the
// operator new it can see inlined at a call site.
[[gnu::noinline]] void release(void* p) noexcept {
  // Subtracts the same usable size that note_allocation added for this pointer.
  g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

// Replaces the global allocator so every heap allocation is counted. A zero size becomes one byte
// so the result is a distinct non-null pointer, and failure throws as the standard requires.
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  note_allocation(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr) release(p);
}
// The sized form forwards here so that deallocations reporting a size are also subtracted.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace quelt::node;

constexpr int kNodes = 5000;

// Builds `count` nodes that cycle through six transports by i % 6 and ten protocols by i % 10. TLS
// is off every third node, ALPN is set on every fourth, the rate on even nodes and the extra field
// on every fifth. Node 7, for example, takes WebSocket as its transport and WireGuard as its
// protocol, which ignores the transport.
std::vector<StandardNode> mixed_nodes(int count) {
  const std::vector<Transport> transports = {
      Tcp{},
      WebSocket{"/ws", HeaderMap{{"Host", "cdn.example.com"}}},
      Http2{"h2.example", "/h2"},
      Grpc{"grpc-svc"},
      Quic{},
      HttpUpgrade{"/up", std::nullopt}};
  std::vector<StandardNode> nodes;
  nodes.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const Transport& t = transports[static_cast<std::size_t>(i) % transports.size()];
    StandardNode node;
    node.id = "node-" + std::to_string(i);
    node.name = "香港 " + std::to_string(i) + " 专线 ×1.5";
    node.server = "hk" + std::to_string(i) + ".example.com";
    node.port = static_cast<std::uint16_t>(443 + i % 1000);
    switch (i % 10) {
      case 0:
        node.protocol = VMess{"b831381d-6324-4d53-ad4f-8cda48b30811", 0, "auto", t};
        break;
      case 1:
        node.protocol =
            VLESS{"b831381d-6324-4d53-ad4f-8cda48b30811", "xtls-rprx-vision", std::nullopt, t};
        break;
      case 2:
        node.protocol = Shadowsocks{"aes-256-gcm", "password"};
        break;
      case 3:
        node.protocol = ShadowsocksR{"aes-256-cfb", "pw",    "auth_aes128_md5",
                                     std::nullopt,  "plain", std::nullopt};
        break;
      case 4:
        node.protocol = Trojan{"password", t};
        break;
      case 5:
        node.protocol = Hysteria2{"pw", "salamander", "opw", 100, 500};
        break;
      case 6:
        node.protocol = TUIC{"uuid", "pw", "bbr", false, true, "native"};
        break;
      case 7:
        node.protocol =
            WireGuard{"priv", "pub", std::nullopt, std::vector<std::uint8_t>{1, 2, 3}, 1420};
        break;
      case 8:
        node.protocol = ShadowTLS{3, "pw", "host.example"};
        break;
      default:
        node.protocol = AnyTLS{"pw"};
        break;
    }
    node.tls.enabled = i % 3 != 0;
    node.tls.server_name = node.server;
    if (i % 4 == 0) node.tls.alpn = std::vector<std::string>{"h2", "http/1.1"};
    node.group = "香港";
    node.subscription_id = "sub-1";
    node.latency = Latency::value(static_cast<std::uint32_t>(i % 900));
    if (i % 2 == 0) node.rate = 1.5;
    if (i % 5 == 0) node.extra["region"] = "hk";
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Produces a JSON array by letting each node append its own text to `out`, with a comma before
// every node but the first; an empty list gives "[]".
std::string list_text(const std::vector<StandardNode>& nodes) {
  std::string out = "[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += ",";
    nodes[i].serialize(out);
  }
  out.push_back(']');
  return out;
}

// Heap growth at the peak of the benchmark's passes, and the process's
// maximum resident set so far.
class MemoryCounter {
 public:
  // Starts the window at the current live total and resets the peak to it, so the report shows
  // growth from this point on. The globals are shared, so only one counter can be meaningful at a
  // time.
  MemoryCounter() : base_(g_live_bytes.load()) { g_peak_bytes.store(base_); }
  void report(benchmark::State& state) const {
    state.counters["peak_heap_MiB"] =
        static_cast<double>(g_peak_bytes.load() - base_) / (1024.0 * 1024.0);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in kibibytes, so dividing by 1024 gives MiB. It is the process's
    // high-water mark over its whole life, not just this benchmark.
    state.counters["max_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  }

 private:
  std::int64_t base_;
};

void BM_NodeListParse(benchmark::State& state) {
  // The input text is built before the counter, so its bytes fall into the base and not into the
  // peak.
  const std::string text = list_text(mixed_nodes(kNodes));
  const MemoryCounter memory;
  for (auto _ : state) {
    auto nodes = parse_node_list_json(text);
    if (!nodes) state.SkipWithError(nodes.error().text().c_str());
    benchmark::DoNotOptimize(nodes);
  }
  // One item is one node, 5,000 per pass.
  state.SetItemsProcessed(state.iterations() * kNodes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  memory.report(state);
}
BENCHMARK(BM_NodeListParse)->Unit(benchmark::kMillisecond);

void BM_NodeListSerialize(benchmark::State& state) {
  const std::vector<StandardNode> nodes = mixed_nodes(kNodes);
  const MemoryCounter memory;
  for (auto _ : state) benchmark::DoNotOptimize(list_text(nodes));
  state.SetItemsProcessed(state.iterations() * kNodes);
  memory.report(state);
}
BENCHMARK(BM_NodeListSerialize)->Unit(benchmark::kMillisecond);

void BM_NodeCanonicalMap(benchmark::State& state) {
  const std::vector<StandardNode> nodes = mixed_nodes(kNodes);
  const MemoryCounter memory;
  for (auto _ : state) benchmark::DoNotOptimize(node_canonical_map(nodes));
  state.SetItemsProcessed(state.iterations() * kNodes);
  memory.report(state);
}
BENCHMARK(BM_NodeCanonicalMap)->Unit(benchmark::kMillisecond);

// The whole reload check: read two cached lists and compare their texts.
void BM_NodeListParseAndCompare(benchmark::State& state) {
  const std::string text = list_text(mixed_nodes(kNodes));
  const MemoryCounter memory;
  for (auto _ : state) {
    auto running = parse_node_list_json(text);
    auto fresh = parse_node_list_json(text);
    // Both lists come from the same text, so their canonical maps must be equal; anything else
    // means parsing or canonicalisation is not deterministic.
    const bool same =
        running && fresh && node_canonical_map(*running) == node_canonical_map(*fresh);
    if (!same) state.SkipWithError("lists differ");
  }
  // Each pass parses two lists, so it counts twice kNodes items.
  state.SetItemsProcessed(state.iterations() * 2 * kNodes);
  memory.report(state);
}
BENCHMARK(BM_NodeListParseAndCompare)->Unit(benchmark::kMillisecond);

}  // namespace
