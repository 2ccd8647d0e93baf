// The engine configuration is generated on every engine start and hot
// reload, for subscriptions of up to several thousand nodes. The whole pass
// (proxies, groups with every node as a member, rules, DNS, YAML writing)
// for 5,000 nodes should cost at most twice what yaml-cpp's emitter takes to
// write the proxy maps alone (the last row), so that a start never waits on
// it. The middle row shows what our own YAML writer costs for those maps.
// Each row reports the YAML size as "yaml_bytes".

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "config/mihomo_generator.h"
#include "config/proxy_entry.h"
#include "platform/yaml.h"

namespace {

namespace config = quelt::config;
namespace node = quelt::node;
namespace json = quelt::json;

std::vector<node::StandardNode> nodes_of(int count) {
  std::vector<node::StandardNode> nodes;
  nodes.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    node::StandardNode item;
    item.id = fmt::format("id-{}", i);
    item.name = fmt::format("香港 {:04} 专线", i);
    item.server = fmt::format("n{}.example.com", i);
    item.port = static_cast<std::uint16_t>(10000 + i % 5000);
    if (i % 2 == 0) {
      item.protocol = node::Shadowsocks{"aes-128-gcm", fmt::format("pw-{}", i)};
    } else {
      item.protocol = node::Trojan{fmt::format("pw-{}", i), node::Tcp{}};
      item.tls.enabled = true;
      item.tls.server_name = item.server;
    }
    nodes.push_back(std::move(item));
  }
  return nodes;
}

// {"proxies": [...]} with the entry of every node.
json::OrderedValue proxy_maps_document(int count) {
  json::OrderedValue proxies = json::OrderedValue::array();
  for (const node::StandardNode& item : nodes_of(count)) {
    if (auto entry = config::node_to_mihomo_proxy(item)) proxies.push_back(std::move(*entry));
  }
  return {{"proxies", std::move(proxies)}};
}

void BM_GenerateDocument(benchmark::State& state) {
  const auto nodes = nodes_of(static_cast<int>(state.range(0)));
  const config::GeneratorHost host{"/nonexistent/route"};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto yaml = config::generate_mihomo_config(nodes, config::GenerateOptions{}, host);
    bytes = yaml ? yaml->size() : 0;
    benchmark::DoNotOptimize(yaml);
  }
  state.counters["yaml_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GenerateDocument)->Arg(5000)->Unit(benchmark::kMillisecond);

// The baseline: the same proxy maps written as one YAML list.
void BM_WriteProxyMapsOnly(benchmark::State& state) {
  const json::OrderedValue doc = proxy_maps_document(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto yaml = quelt::yaml::write(doc);
    bytes = yaml ? yaml->size() : 0;
    benchmark::DoNotOptimize(yaml);
  }
  state.counters["yaml_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteProxyMapsOnly)->Arg(5000)->Unit(benchmark::kMillisecond);

void emit_with_yaml_cpp(YAML::Emitter& out, const json::OrderedValue& value) {
  if (value.is_object()) {
    out << YAML::BeginMap;
    for (const auto& [key, item] : value.items()) {
      out << YAML::Key << key << YAML::Value;
      emit_with_yaml_cpp(out, item);
    }
    out << YAML::EndMap;
  } else if (value.is_array()) {
    out << YAML::BeginSeq;
    for (const json::OrderedValue& item : value) emit_with_yaml_cpp(out, item);
    out << YAML::EndSeq;
  } else if (value.is_string()) {
    out << value.get_ref<const std::string&>();
  } else if (value.is_boolean()) {
    out << value.get<bool>();
  } else {
    out << value.dump();
  }
}

// The yardstick: yaml-cpp's emitter writing the same proxy maps.
void BM_YamlCppEmitsProxyMapsOnly(benchmark::State& state) {
  const json::OrderedValue doc = proxy_maps_document(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    YAML::Emitter out;
    emit_with_yaml_cpp(out, doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out.c_str());
  }
  state.counters["yaml_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_YamlCppEmitsProxyMapsOnly)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
