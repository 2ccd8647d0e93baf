// Benchmarks of the core module.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/core_creation.h"
#include "core/engine_entries.h"
#include "core/groups/group_data_cache.h"
#include "core/groups/oss_template_merge.h"
#include "core/groups/proxy_group_snapshot.h"
#include "core/health/delay_test_params.h"
#include "core/health/speed_test.h"
#include "core/quelt_core.h"
#include "core/sources/node_list_merge.h"
#include "engine/clash_api.h"
#include "foundation/storage_crypto.h"
#include "node/standard_node.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/process.h"
#include "support/free_port.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

// ---- Connect and disconnect: engine_start_entry then engine_stop_entry
// against the stand-in engine, beside the floor of doing the same by hand
// (spawn it with the configuration on stdin, poll GET /proxies until it
// answers 2xx, SIGTERM, reap). Goal: the core's round trip stays within
// 50 ms of the floor plus the fixed pauses of the engine's start (the
// pre-start kill pause and the life check, reported as "fixed_pauses_ms").
namespace {

using quelt::CoreOptions;

// bin/mihomo linking to the stand-in, and a data directory; removed at exit.
const std::filesystem::path& bench_root() {
  static const quelt::testing::TempDir dir;
  static const std::filesystem::path root = [] {
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_symlink(ENGINE_DOUBLE_PATH, dir / "bin" / "mihomo");
    return dir.path();
  }();
  return root;
}

std::filesystem::path engine_binary() { return bench_root() / "bin" / "mihomo"; }

bool proxies_answer(quelt::http::HttpClient& client, std::uint16_t api_port) {
  quelt::http::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(api_port) + "/proxies";
  request.timeout = std::chrono::milliseconds(500);
  auto answer = client.send(request);
  return answer && answer->status >= 200 && answer->status < 300;
}

void BM_StandInByHand(benchmark::State& state) {
  quelt::http::HttpClient client;
  double stop_ms = 0;
  for (auto _ : state) {
    const std::uint16_t mixed = quelt::testing::free_port();
    const std::uint16_t api = quelt::testing::free_port();
    const std::string config = "mixed-port: " + std::to_string(mixed) +
                               "\nexternal-controller: 127.0.0.1:" + std::to_string(api) +
                               "\nmode: rule\nproxies:\n  - {name: a, type: direct}\n"
                               "proxy-groups:\n  - {name: PROXY, type: select, proxies: [a]}\n";
    auto child = quelt::process::spawn(
        {engine_binary().string(), "-f", "-", "-d", (bench_root() / "data").string()},
        {.stdin_mode = quelt::process::Stdio::pipe(),
         .stdout_mode = quelt::process::Stdio::null(),
         .stderr_mode = quelt::process::Stdio::null()});
    // An abort would leave the stand-in running and the folder behind.
    if (!child || !child->write_stdin(config)) {
      state.SkipWithError("the stand-in did not start");
      break;
    }
    while (!proxies_answer(client, api)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto ready = std::chrono::steady_clock::now();
    (void)child->kill(SIGTERM);
    (void)child->wait();
    stop_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ready).count();
  }
  state.counters["stop_ms"] = benchmark::Counter(stop_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StandInByHand)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_EngineStartEntryAndStop(benchmark::State& state) {
  ::setenv("PATH", ((bench_root() / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  ::unsetenv("QUELT_DETACH");
  static quelt::CoreStatics statics;
  CoreOptions options;
  options.statics = &statics;
  options.init_logger = [](const quelt::LoggerConfig&) {};
  options.geo = quelt::geodata::GeoEnsureOptions{.prefixes = {}};
  const auto timings = options.engine_timings;
  auto core =
      quelt::create_quelt_core((bench_root() / "data").string(), false, "", "", std::move(options));
  if (!core) return state.SkipWithError("the core was not created");
  quelt::node::StandardNode node;
  node.id = "a";
  node.name = "n1";
  node.server = "proxy.example";
  node.port = 8388;
  node.protocol = quelt::node::Shadowsocks{"aes-128-gcm", "pw"};
  std::string nodes_json = "[";
  double stop_ms = 0;
  node.serialize(nodes_json);
  nodes_json += "]";
  for (auto _ : state) {
    const auto started =
        quelt::engine_start_entry(**core, {.nodes_json = nodes_json,
                                           .binary_path = engine_binary().string(),
                                           .mixed_port = quelt::testing::free_port(),
                                           .api_port = quelt::testing::free_port()});
    if (!started) state.SkipWithError(quelt::to_string(started.error()).c_str());
    const auto ready = std::chrono::steady_clock::now();
    if (!quelt::engine_stop_entry(**core)) state.SkipWithError("stop failed");
    stop_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ready).count();
  }
  state.counters["stop_ms"] = benchmark::Counter(stop_ms, benchmark::Counter::kAvgIterations);
  state.counters["fixed_pauses_ms"] =
      static_cast<double>((timings.pre_start_kill_pause + timings.life_check_delay).count());
  quelt::release_core(*core);
}
BENCHMARK(BM_EngineStartEntryAndStop)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- The live proxy-group snapshot of a large subscription: 100 groups of
// 5,000 nodes each (a 14 MB /proxies document). Goal: building the
// snapshot from the document (classify, filter, sort) stays well under the
// 200 ms burst window. Beside it, the whole live path after the request:
// from the /proxies text to the encrypted cache file's content (parse,
// build, serialise, encrypt), where reading the document weighs most.
std::string large_proxies_document() {
  constexpr int kNodes = 5000;
  constexpr int kGroups = 100;
  quelt::json::Value proxies = quelt::json::Value::object();
  quelt::json::Value members = quelt::json::Value::array();
  for (int i = 0; i < kNodes; ++i) {
    const std::string name = "🇭🇰 香港 IEPL " + std::to_string(i);
    proxies[name] = {{"type", "Shadowsocks"}, {"history", quelt::json::Value::array()}};
    members.push_back(name);
  }
  for (int g = 0; g < kGroups; ++g) {
    proxies["group " + std::to_string(g)] = {{"type", g == 0 ? "URLTest" : "Selector"},
                                             {"now", members[0]},
                                             {"all", members},
                                             {"history", {{{"delay", 120}}}}};
  }
  return quelt::json::dump(quelt::json::Value{{"proxies", std::move(proxies)}});
}

void BM_LiveProxyGroupSnapshot(benchmark::State& state) {
  const std::string text = large_proxies_document();
  for (auto _ : state) {
    auto document = quelt::json::parse(text);
    if (!document) state.SkipWithError("the document does not parse");
    const quelt::ProxyGroupSnapshot snapshot = quelt::build_live_snapshot(*document);
    auto stored = quelt::encrypt_for_storage(quelt::proxy_groups_to_json(snapshot.groups));
    benchmark::DoNotOptimize(stored);
  }
  state.counters["document_mb"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_LiveProxyGroupSnapshot)->Unit(benchmark::kMillisecond);

void BM_LiveProxyGroupSnapshotBuild(benchmark::State& state) {
  const auto document = quelt::json::parse(large_proxies_document());
  for (auto _ : state) benchmark::DoNotOptimize(quelt::build_live_snapshot(*document));
}
BENCHMARK(BM_LiveProxyGroupSnapshotBuild)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- Operator rule templates merged before every engine start: two
// templates of n rules each (high and low priority, half of the low one
// repeating the high one) with a few proxy groups. Goal: linear in n
// (compare the 1k, 10k and 50k rows; the fitted complexity is O(N)).
namespace {

std::string template_body(int rules, int first, int groups) {
  std::string body = "proxy-groups:\n";
  for (int g = 0; g < groups; ++g) {
    body += fmt::format("- {{name: G{}, type: select, proxies: [G{}, DIRECT]}}\n", g, g + 1);
  }
  body += "rules:\n";
  for (int i = 0; i < rules; ++i)
    body += fmt::format("- DOMAIN-SUFFIX,d{}.example.test,G0\n", first + i);
  return body;
}

void BM_MergeOssClashTemplates(benchmark::State& state) {
  const int rules = static_cast<int>(state.range(0));
  const std::vector<quelt::OssTemplate> templates = {
      {quelt::ClashRulesSource{.url = "https://h.test/a.yaml"}, template_body(rules, 0, 20)},
      {quelt::ClashRulesSource{.url = "https://h.test/b.yaml", .priority = "low"},
       template_body(rules, rules / 2, 20)},
  };
  for (auto _ : state) {
    auto merged = quelt::merge_oss_clash_templates(templates);
    benchmark::DoNotOptimize(merged);
  }
  state.SetComplexityN(rules);
}
BENCHMARK(BM_MergeOssClashTemplates)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

// ---- Node list merge: an operator or user source's nodes appended to the
// main list, `merge_node_lists` with dedupe on. Half of the incoming nodes
// are copies of base nodes (under other names) and every name is drawn from
// a small pool, so most kept nodes clash and get a tag. Reported in nodes
// per second (base and incoming counted); the goal is that twice the input
// costs at most 2.3 times the time: BM_MergeNodeListsScaling reports that
// ratio in the counter "ratio".
namespace {

using quelt::NodeList;
using quelt::json::Value;

Value bench_node(std::size_t server, std::size_t name) {
  return Value{{"name", "节点 " + std::to_string(name % 100)},
               {"server", "s" + std::to_string(server) + ".example"},
               {"port", 443},
               {"protocol", {{"type", "vmess"}, {"uuid", "u-" + std::to_string(server)}}},
               {"tls", {{"sni", "example.com"}}}};
}

struct MergeInput {
  NodeList base;
  NodeList incoming;
};

MergeInput merge_input(std::size_t n) {
  MergeInput input;
  for (std::size_t i = 0; i < n; ++i) input.base.push_back(bench_node(i, i));
  for (std::size_t i = 0; i < n; ++i) {
    const bool duplicate = i % 2 == 0;
    input.incoming.push_back(bench_node(duplicate ? i : n + i, i + 7));
  }
  return input;
}

// The CPU time of this thread: other programs on the machine slow the wall
// clock of one size more than the other's.
std::chrono::duration<double> thread_cpu_now() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::chrono::duration<double> timed_merge(const MergeInput& input) {
  MergeInput copy = input;
  const auto started = thread_cpu_now();
  NodeList merged = quelt::merge_node_lists(std::move(copy.base), std::move(copy.incoming),
                                            {.dedupe = true, .keep_extra = false});
  const auto elapsed = thread_cpu_now() - started;
  benchmark::DoNotOptimize(merged.data());
  return elapsed;
}

void BM_MergeNodeLists(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const MergeInput input = merge_input(n);
  for (auto _ : state) state.SetIterationTime(timed_merge(input).count());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2 * n));
}
BENCHMARK(BM_MergeNodeLists)
    ->Arg(20000)
    ->Arg(40000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Both sizes in turn, so load on the machine hits them alike; the ratio is
// that of the merges' CPU time.
void BM_MergeNodeListsScaling(benchmark::State& state) {
  const MergeInput small = merge_input(20000);
  const MergeInput large = merge_input(40000);
  std::chrono::duration<double> small_time{0};
  std::chrono::duration<double> large_time{0};
  for (auto _ : state) {
    small_time += timed_merge(small);
    large_time += timed_merge(large);
  }
  const double ratio = large_time.count() / small_time.count();
  state.counters["ratio"] = ratio;
  state.counters["small_ms"] = 1000 * small_time.count() / static_cast<double>(state.iterations());
  state.counters["large_ms"] = 1000 * large_time.count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MergeNodeListsScaling)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

// ---- A batch delay test of 500 nodes at concurrency 10 through the
// stand-in engine, every node's probe answering after 50 ms (the probe
// URL's server holds each request), the engine's port given. The wall time
// runs from speed_test_start until speed_test_is_done answers true, polled
// every millisecond. Goal: the batch keeps its slots busy, efficiency =
// ceil(500 / 10) x 50 ms / wall time >= 90% (the counter
// "efficiency_pct"); "unmeasured" counts the nodes per batch that got no
// delay.
namespace {

constexpr int kBatchNodes = 500;
constexpr int kBatchConcurrency = 10;
constexpr auto kProbeHold = std::chrono::milliseconds(50);

// The stand-in engine running the batch's nodes, and its probe URL.
class BatchDelayBench {
 public:
  BatchDelayBench() {
    ::setenv("PATH", ((bench_root() / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    ::unsetenv("QUELT_DETACH");
    // Ten delay tests in flight besides the engine's other requests.
    ::setenv("ENGINE_DOUBLE_API_WORKERS", "32", 1);
    probe_.handle("GET", "/generate_204", [](const quelt::testing::RecordedRequest&) {
      std::this_thread::sleep_for(kProbeHold);
      return quelt::testing::Answer::text(204, "");
    });
    static quelt::CoreStatics statics;
    CoreOptions options;
    options.statics = &statics;
    options.init_logger = [](const quelt::LoggerConfig&) {};
    options.geo = quelt::geodata::GeoEnsureOptions{.prefixes = {}};
    auto core = quelt::create_quelt_core((bench_root() / "data").string(), false, "", "",
                                         std::move(options));
    if (!core) return;
    core_ = *core;
    nodes_json_ = "[";
    for (int i = 0; i < kBatchNodes; ++i) {
      quelt::node::StandardNode node;
      node.id = fmt::format("id-{}", i);
      node.name = fmt::format("节点 {:03}", i);
      node.server = "127.0.0.2";
      node.port = node_server_.port();
      node.protocol = quelt::node::Shadowsocks{"aes-128-gcm", "pw"};
      if (i > 0) nodes_json_ += ',';
      node.serialize(nodes_json_);
      names_.push_back(node.name);
    }
    nodes_json_ += "]";
    const auto started =
        quelt::engine_start_entry(*core_, {.nodes_json = nodes_json_,
                                           .binary_path = engine_binary().string(),
                                           .mixed_port = quelt::testing::free_port(),
                                           .api_port = quelt::testing::free_port()});
    if (started) api_port_ = quelt::lock_recover(core_->session, "session")->api_port;
  }
  ~BatchDelayBench() {
    if (!core_) return;
    (void)quelt::engine_stop_entry(*core_);
    quelt::release_core(core_);
  }

  quelt::QueltCore& core() { return *core_; }
  const std::string& nodes_json() const { return nodes_json_; }
  const std::vector<std::string>& names() const { return names_; }
  std::string probe_url() const { return probe_.url("/generate_204"); }
  // 0 when the core or its engine did not start.
  std::uint16_t api_port() const { return api_port_; }

 private:
  quelt::testing::HttpServer probe_;
  // Nodes on 127.0.0.1 count as placeholders and are left out.
  quelt::testing::HttpServer node_server_{"127.0.0.2"};
  quelt::CoreHandle core_;
  std::string nodes_json_;
  std::vector<std::string> names_;
  std::uint16_t api_port_ = 0;
};

double ideal_batch_ms() {
  return static_cast<double>((kBatchNodes + kBatchConcurrency - 1) / kBatchConcurrency) *
         static_cast<double>(kProbeHold.count());
}

// The floor: ten threads sending the same delay requests straight to the
// engine, each its share of the nodes one after another.
void BM_BatchDelayTestByHand(benchmark::State& state) {
  BatchDelayBench bench;
  if (bench.api_port() == 0) return state.SkipWithError("the engine did not start");
  double wall_ms = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < kBatchConcurrency; ++w) {
        workers.emplace_back([&, w] {
          for (int i = w; i < kBatchNodes; i += kBatchConcurrency) {
            (void)quelt::engine::clash_delay(bench.api_port(), bench.names()[i], bench.probe_url(),
                                             6000);
          }
        });
      }
    }
    const double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(elapsed / 1000);
    wall_ms += elapsed;
  }
  state.counters["efficiency_pct"] =
      ideal_batch_ms() / (wall_ms / static_cast<double>(state.iterations())) * 100;
}
BENCHMARK(BM_BatchDelayTestByHand)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_BatchDelayTest(benchmark::State& state) {
  BatchDelayBench bench;
  if (bench.api_port() == 0) return state.SkipWithError("the engine did not start");
  quelt::DelayTestParams params = quelt::delay_test_params(bench.core());
  params.test_url = bench.probe_url();
  params.concurrency = kBatchConcurrency;
  params.api_port = bench.api_port();

  double wall_ms = 0;
  std::int64_t unmeasured = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const auto id = quelt::speed_test_start(bench.core(), bench.nodes_json(), params);
    if (!id) {
      state.SkipWithError(quelt::to_string(id.error()).c_str());
      break;
    }
    while (!quelt::speed_test_is_done(bench.core(), *id)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(elapsed / 1000);
    wall_ms += elapsed;
    const auto rows = quelt::speed_test_snapshot(bench.core(), *id);
    (void)quelt::speed_test_cancel(bench.core(), *id);
    unmeasured += std::ranges::count_if(rows, [](const auto& row) { return !row.measured(); });
  }
  if (state.iterations() == 0 || wall_ms == 0) return;
  state.counters["efficiency_pct"] =
      ideal_batch_ms() / (wall_ms / static_cast<double>(state.iterations())) * 100;
  state.counters["unmeasured"] =
      benchmark::Counter(static_cast<double>(unmeasured), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BatchDelayTest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
