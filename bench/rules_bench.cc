// A remote rule document of up to 100,000 lines is normalised, rewritten and
// merged into a configuration of 5,000 nodes on every engine start, and the
// groups no rule reaches are pruned afterwards. Every step must stay linear
// in the number of lines (compare the 10k, 50k and 100k rows).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "libyaml_baseline.h"
#include "platform/json.h"
#include "platform/yaml.h"
#include "rules/group_labels.h"
#include "rules/remote_rule_doc.h"
#include "rules/remote_rule_merge.h"
#include "rules/rule_targets.h"

namespace {

using quelt::json::OrderedValue;
namespace rules = quelt::rules;

constexpr int kNodes = 5000;

// Proxies, the main group, the eight label groups and a rule list shaped
// like the generator's: a user segment, built-in rules, the final MATCH.
OrderedValue generated_config() {
  OrderedValue proxies = OrderedValue::array();
  OrderedValue node_names = OrderedValue::array();
  for (int i = 0; i < kNodes; ++i) {
    const std::string name = fmt::format("node-{:04}", i);
    proxies.push_back({{"name", name},
                       {"type", "trojan"},
                       {"server", fmt::format("s{}.example.test", i)},
                       {"port", 443}});
    node_names.push_back(name);
  }
  OrderedValue groups = OrderedValue::array();
  groups.push_back({{"name", "PROXY"}, {"type", "select"}, {"proxies", node_names}});
  for (std::string_view label : {"AI 服务", "流媒体", "Telegram", "社交媒体", "谷歌服务",
                                 "微软服务", "游戏平台", "常用国外网站"}) {
    OrderedValue members = node_names;
    members.insert(members.begin(), "PROXY");
    groups.push_back({{"name", rules::label_group_name(label)},
                      {"type", "select"},
                      {"proxies", std::move(members)}});
  }
  OrderedValue rule_list = OrderedValue::array();
  for (int i = 0; i < 10; ++i) rule_list.push_back(fmt::format("DOMAIN,user{}.test,DIRECT", i));
  for (int i = 0; i < 300; ++i) {
    rule_list.push_back(fmt::format("DOMAIN-SUFFIX,builtin{}.test,🤖 AI 服务", i));
  }
  rule_list.push_back("MATCH,PROXY");
  OrderedValue config = OrderedValue::object();
  config["proxies"] = std::move(proxies);
  config["proxy-groups"] = std::move(groups);
  config["rules"] = std::move(rule_list);
  return config;
}

// A plain list mixing the shapes remote sources use: explicit policies
// (known, aliases, legacy names, unknown), missing policies, bare domains
// and addresses, comments.
std::string remote_list(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    switch (i % 8) {
      case 0:
        text += fmt::format("DOMAIN-SUFFIX,site{}.test,📺 流媒体\n", i);
        break;
      case 1:
        text += fmt::format("- DOMAIN,host{}.test,🚀 节点选择 # note\n", i);
        break;
      case 2:
        text += fmt::format("IP-CIDR,10.{}.{}.0/24,no-resolve\n", (i >> 8) & 255, i & 255);
        break;
      case 3:
        text += fmt::format("+.wild{}.test\n", i);
        break;
      case 4:
        text += fmt::format("DOMAIN-KEYWORD,kw{},香港节点\n", i);
        break;
      case 5:
        text += fmt::format("DST-PORT,{}/8000-9000,direct\n", i % 65536);
        break;
      case 6:
        text += fmt::format("DOMAIN,gone{}.test,Nowhere\n", i);
        break;
      default:
        text += "# comment\n";
        break;
    }
  }
  return text;
}

void BM_NormaliseRemoteList(benchmark::State& state) {
  const std::string text = remote_list(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rules::RemoteRuleDoc doc = rules::parse_remote_rule_doc(text, rules::RuleAction::Proxy);
    benchmark::DoNotOptimize(doc.lines.data());
  }
  state.SetComplexityN(state.range(0));
}

void BM_MergeAndPrune(benchmark::State& state) {
  const OrderedValue base = generated_config();
  const OrderedValue remote = *rules::remote_rule_doc_to_json(rules::parse_remote_rule_doc(
      remote_list(static_cast<int>(state.range(0))), rules::RuleAction::Proxy));
  for (auto _ : state) {
    state.PauseTiming();
    OrderedValue config = base;
    state.ResumeTiming();
    rules::RemoteRuleApplyStats stats;
    rules::apply_remote_rule_doc(config, remote, rules::RemoteRuleMode::Merge, stats, "PROXY",
                                 std::nullopt, 10);
    const rules::NameSet targets = rules::collect_rule_targets(config);
    const rules::NameSet kept = rules::prune_unreferenced_groups(config["proxy-groups"], targets);
    benchmark::DoNotOptimize(kept.size());
  }
  state.SetComplexityN(state.range(0));
}

void BM_NormaliseMergeAndPrune(benchmark::State& state) {
  const OrderedValue base = generated_config();
  const std::string text = remote_list(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    OrderedValue config = base;
    state.ResumeTiming();
    const rules::RemoteRuleDoc doc = rules::parse_remote_rule_doc(text, rules::RuleAction::Proxy);
    rules::RemoteRuleApplyStats stats;
    rules::apply_remote_rule_doc(config, *rules::remote_rule_doc_to_json(doc),
                                 rules::RemoteRuleMode::Merge, stats, "PROXY", std::nullopt, 10);
    const rules::NameSet kept = rules::prune_unreferenced_groups(
        config["proxy-groups"], rules::collect_rule_targets(config));
    benchmark::DoNotOptimize(kept.size());
  }
  state.SetComplexityN(state.range(0));
}

// A rule provider's payload document: plain and quoted items, as providers
// write them.
std::string remote_payload(int lines) {
  std::string text = "payload:\n";
  for (int i = 0; i < lines; ++i) {
    switch (i % 4) {
      case 0:
        text += fmt::format("  - DOMAIN-SUFFIX,site{}.test\n", i);
        break;
      case 1:
        text += fmt::format("  - '+.wild{}.test'\n", i);
        break;
      case 2:
        text += fmt::format("  - IP-CIDR,10.{}.{}.0/24,no-resolve\n", (i >> 8) & 255, i & 255);
        break;
      default:
        text += fmt::format("  - \"DOMAIN-KEYWORD,kw{}\"\n", i);
        break;
    }
  }
  return text;
}

// The YAML bridge reading a payload document as the rule reader does (its
// items streamed, each kept as a text), with the ratio to libyaml's bare
// event parse of the same text in the counter "x_bare_parse" (the goal: at
// most 2).
void BM_ReadRemotePayloadYaml(benchmark::State& state) {
  const std::string text = remote_payload(static_cast<int>(state.range(0)));
  quelt::bench::BareParseRatio ratio(text);
  for (auto _ : state) {
    ratio.pace(state);
    std::vector<std::string> items;
    auto doc = quelt::yaml::read_streaming(
        text, "payload",
        [&items](const quelt::yaml::Node& item) { items.emplace_back(item.text()); });
    if (!doc || items.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(items);
    ratio.drop(state, items);
  }
  ratio.report(state);
}

void BM_BareEventParseRemotePayload(benchmark::State& state) {
  const std::string text = remote_payload(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const std::size_t events = quelt::bench::count_libyaml_events(text);
    if (events == 0) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(events);
  }
}

void BM_NormaliseRemotePayload(benchmark::State& state) {
  const std::string text = remote_payload(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rules::RemoteRuleDoc doc = rules::parse_remote_rule_doc(text, rules::RuleAction::Proxy);
    benchmark::DoNotOptimize(doc.lines.data());
  }
}

BENCHMARK(BM_ReadRemotePayloadYaml)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEventParseRemotePayload)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormaliseRemotePayload)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormaliseRemoteList)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_MergeAndPrune)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_NormaliseMergeAndPrune)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
