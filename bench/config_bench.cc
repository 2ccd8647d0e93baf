// The engine configuration is generated on every engine start and hot
// reload, for subscriptions of up to several thousand nodes. The whole pass
// (proxies, groups with every node as a member, rules, DNS, YAML writing)
// for 5,000 nodes should cost at most eight times what libyaml's emitter
// takes to write the proxy maps alone (the last row), so that a start never
// waits on it. The middle row shows what our own YAML writer costs for those maps.
// Each row reports the YAML size as "yaml_bytes".

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <yaml.h>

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

// libyaml's emitter, writing into one string.
class LibyamlEmitter {
 public:
  LibyamlEmitter() {
    yaml_emitter_initialize(&emitter_);
    yaml_emitter_set_output(&emitter_, &LibyamlEmitter::append, &out_);
    yaml_emitter_set_unicode(&emitter_, 1);
  }
  ~LibyamlEmitter() { yaml_emitter_delete(&emitter_); }
  LibyamlEmitter(const LibyamlEmitter&) = delete;
  LibyamlEmitter& operator=(const LibyamlEmitter&) = delete;

  // The document's YAML text, or "" when libyaml refuses it.
  std::string document(const json::OrderedValue& value) {
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    bool ok = emit(event);
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    ok = ok && emit(event) && node(value);
    yaml_document_end_event_initialize(&event, 1);
    ok = ok && emit(event);
    yaml_stream_end_event_initialize(&event);
    ok = ok && emit(event);
    return ok ? std::move(out_) : std::string();
  }

 private:
  static int append(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  bool emit(yaml_event_t& event) { return yaml_emitter_emit(&emitter_, &event) != 0; }

  bool scalar(const std::string& text) {
    yaml_event_t event;
    yaml_scalar_event_initialize(&event, nullptr, nullptr,
                                 reinterpret_cast<const yaml_char_t*>(text.data()),
                                 static_cast<int>(text.size()), 1, 1, YAML_ANY_SCALAR_STYLE);
    return emit(event);
  }

  bool node(const json::OrderedValue& value) {
    yaml_event_t event;
    if (value.is_object()) {
      yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
      if (!emit(event)) return false;
      for (const auto& [key, item] : value.items()) {
        if (!scalar(key) || !node(item)) return false;
      }
      yaml_mapping_end_event_initialize(&event);
      return emit(event);
    }
    if (value.is_array()) {
      yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
      if (!emit(event)) return false;
      for (const json::OrderedValue& item : value) {
        if (!node(item)) return false;
      }
      yaml_sequence_end_event_initialize(&event);
      return emit(event);
    }
    return scalar(value.is_string() ? value.get_ref<const std::string&>() : value.dump());
  }

  yaml_emitter_t emitter_{};
  std::string out_;
};

// The yardstick: libyaml's emitter writing the same proxy maps.
void BM_LibyamlEmitsProxyMapsOnly(benchmark::State& state) {
  const json::OrderedValue doc = proxy_maps_document(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = LibyamlEmitter().document(doc);
    if (out.empty()) state.SkipWithError("emit failed");
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["yaml_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LibyamlEmitsProxyMapsOnly)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
