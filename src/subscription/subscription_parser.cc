#include "subscription/subscription_parser.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "foundation/redact.h"
#include "node/protocol.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "platform/yaml.h"
#include "platform/yaml_tree.h"
#include "subscription/clash_reader.h"
#include "subscription/reader_log.h"
#include "subscription/reader_text.h"
#include "subscription/share_link.h"
#include "subscription/singbox_reader.h"
#include "subscription/sip008_reader.h"
#include "subscription/subscription_format.h"

namespace quelt::subscription {
namespace {

using Nodes = std::vector<node::StandardNode>;
using ParseResult = std::expected<Nodes, SubscriptionError>;

// Summary labels by protocol variant index.
constexpr std::array<std::string_view, 10> kProtocolLabels = {
    "vmess", "vless", "ss", "ssr", "trojan", "hy2", "tuic", "wg", "shadowtls", "anytls"};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string without_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find("\r\n", start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.push_back('\n');
    start = at + 2;
  }
  out.append(text.substr(start));
  return out;
}

// Rust's debug form of an optional list of keys: Some(["a", "b"]) or None.
template <typename Keys>
std::string debug_key_list(const Keys& keys) {
  std::string out = "Some([";
  bool first = true;
  for (const auto& key : keys) {
    if (!first) out += ", ";
    first = false;
    out += json::debug_quote(key);
  }
  out += "])";
  return out;
}

std::string protocol_counts(const Nodes& nodes) {
  std::array<std::size_t, kProtocolLabels.size()> counts{};
  for (const node::StandardNode& node : nodes) ++counts[node.protocol.index()];
  std::string out = "{";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\": {}", kProtocolLabels[i], counts[i]);
  }
  out += "}";
  return out;
}

ParseResult read_base64(std::string_view trimmed) {
  const auto decoded = decode_base64_lenient(trimmed);
  if (!decoded) {
    return std::unexpected(SubscriptionError::decode(
        fmt::format("订阅内容既不是 Base64，也不含任何可识别的节点 URI 行（可能是 HTML 错误页 / "
                    "登录页），开头内容: {}",
                    redacted_document_head(trimmed, 80))));
  }
  return parse_uri_list(*decoded);
}

ParseResult read_singbox(std::string_view trimmed) {
  const auto value = json::parse(trimmed);
  if (!value) {
    const std::string err = value.error().text();
    log::warn(kParserLogTarget,
              fmt::format("[SubscriptionParser] sing-box JSON 解析失败 in_len={} 首80字={} err={}",
                          trimmed.size(), redacted_document_head(trimmed, 80), err));
    return std::unexpected(SubscriptionError::parse("JSON 解析失败: " + err));
  }
  const auto outbounds = value->is_object() ? value->find("outbounds") : value->end();
  if (!value->is_object() || outbounds == value->end() || !outbounds->is_array()) {
    std::string keys = "None";
    if (value->is_object()) {
      std::vector<std::string> names;
      for (const auto& [key, member] : value->items()) names.push_back(key);
      keys = debug_key_list(names);
    }
    log::warn(
        kParserLogTarget,
        fmt::format("[SubscriptionParser] sing-box JSON 缺少 outbounds 数组 (顶层 keys={})", keys));
    return std::unexpected(SubscriptionError::parse("未找到 outbounds 数组"));
  }

  Nodes nodes;
  SingBoxSkipCounts counts;
  for (const json::Value& outbound : *outbounds) {
    if (auto node = singbox_outbound_to_node(outbound, kBuiltinOutboundTypes, counts)) {
      nodes.push_back(std::move(*node));
    }
  }
  log::info(kParserLogTarget, "✓ [SubscriptionParser] sing-box JSON 解析统计",
            {{"total", outbounds->size()},
             {"kept", nodes.size()},
             {"skipped_internal", counts.skipped_internal},
             {"skipped_unsupported", counts.skipped_unsupported}});
  return nodes;
}

// The top-level keys in document order, for the log line of a document
// without a proxies list. Only that failure needs them, so the text, known
// to read, is read again in order rather than kept in order throughout.
std::string clash_top_level_keys(std::string_view text) {
  const auto document = yaml::read_ordered(text);
  if (!document || !document->is_object()) return "None";
  std::vector<std::string> names;
  for (const auto& [key, member] : document->items()) names.push_back(key);
  return debug_key_list(names);
}

// Each proxy becomes a node as soon as the reading hands it over, so the
// document's proxies are never all held as a tree.
ParseResult read_clash(std::string_view trimmed) {
  ClashProxyCollector proxies(trimmed.size());
  auto value = yaml::read_streaming(trimmed, "proxies",
                                    [&proxies](const yaml::Node& item) { proxies.add(item); });
  if (!value) {
    const std::string err = value.error().text();
    log::warn(kParserLogTarget,
              fmt::format("[SubscriptionParser] Clash YAML 解析失败 in_len={} 首80字={} err={}",
                          trimmed.size(), redacted_document_head(trimmed, 80), err));
    return std::unexpected(SubscriptionError::parse("YAML 解析失败: " + err));
  }
  const auto list = value->is_object() ? value->find("proxies") : value->end();
  if (!value->is_object() || list == value->end() || !list->is_array()) {
    log::warn(kParserLogTarget,
              fmt::format("[SubscriptionParser] Clash YAML 缺少 proxies 列表 (顶层 keys={})",
                          clash_top_level_keys(trimmed)));
    return std::unexpected(SubscriptionError::parse("未找到 proxies 列表"));
  }
  // Nothing else of the document is read.
  *value = nullptr;

  const std::size_t total = proxies.items();
  std::vector<std::string> failures;
  Nodes nodes = proxies.finish(failures);
  if (!failures.empty()) {
    log::info(kParserLogTarget,
              fmt::format("[SubscriptionParser] Clash YAML: {} 节点中 {} 个解析失败（不支持 / "
                          "字段缺失）: {}",
                          total, failures.size(), fmt::join(failures, ", ")));
  }
  return nodes;
}

ParseResult read_sip008(std::string_view trimmed) {
  const auto value = json::parse(trimmed);
  if (!value) {
    const std::string err = value.error().text();
    log::warn(kParserLogTarget,
              fmt::format("[SubscriptionParser] SIP008 JSON 解析失败 in_len={} 首80字={} err={}",
                          trimmed.size(), redacted_document_head(trimmed, 80), err));
    return std::unexpected(SubscriptionError::parse("JSON 解析失败: " + err));
  }
  const json::Value* entries = nullptr;
  std::string_view shape;
  if (value->is_object()) {
    const auto servers = value->find("servers");
    if (servers != value->end() && servers->is_array()) {
      entries = &*servers;
      shape = "servers[]";
    }
  } else if (value->is_array()) {
    entries = &*value;
    shape = "root[]";
  }
  if (entries == nullptr) {
    log::error(kParserLogTarget,
               "❌ [SubscriptionParser] SIP008 顶层既不是 {servers:[]} 也不是数组");
    return std::unexpected(SubscriptionError::parse("SIP008 格式无效"));
  }

  Nodes nodes;
  for (const json::Value& entry : *entries) {
    if (auto node = sip008_entry_to_node(entry)) nodes.push_back(std::move(*node));
  }
  if (nodes.size() < entries->size()) {
    log::warn(
        kParserLogTarget, "⚠ [SubscriptionParser] SIP008 部分 entry 缺字段，跳过",
        {{"total", entries->size()}, {"failed", entries->size() - nodes.size()}, {"shape", shape}});
  }
  log::info(kParserLogTarget, "✓ [SubscriptionParser] SIP008 解析统计",
            {{"total", entries->size()}, {"kept", nodes.size()}, {"shape", shape}});
  return nodes;
}

}  // namespace

namespace SubscriptionParser {

std::expected<std::vector<node::StandardNode>, SubscriptionError> parse(std::string_view content) {
  const auto start = std::chrono::steady_clock::now();
  std::string_view rest = content;
  while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  // Most documents hold no CR LF: those are read in place, not copied.
  std::string normalized;
  if (rest.find("\r\n") != std::string_view::npos) {
    normalized = without_crlf(rest);
    rest = normalized;
  }
  const std::string_view trimmed = unicode::trim(rest);
  log::info(kParserLogTarget,
            fmt::format("[SubscriptionParser] parse 开始 raw_len={}b after_trim_len={}b",
                        content.size(), trimmed.size()));
  if (trimmed.empty()) {
    log::warn(kParserLogTarget, "[SubscriptionParser] 内容为空");
    return std::unexpected(SubscriptionError::invalid_format("订阅内容为空"));
  }

  const SubscriptionFormat format = detect_format(trimmed);
  if (format == SubscriptionFormat::Base64) {
    log::debug(kParserLogTarget,
               fmt::format("[SubscriptionParser] 无明文 scheme,按 base64-wrapped 格式尝试 len={}b",
                           trimmed.size()));
  }
  log::info(kParserLogTarget,
            fmt::format("[SubscriptionParser] 检测格式: {}", display_name(format)));

  ParseResult result;
  switch (format) {
    case SubscriptionFormat::Base64:
      result = read_base64(trimmed);
      break;
    case SubscriptionFormat::UriList:
      result = parse_uri_list(trimmed);
      break;
    case SubscriptionFormat::SingBoxJson:
      result = read_singbox(trimmed);
      break;
    case SubscriptionFormat::ClashYaml:
      result = read_clash(trimmed);
      break;
    case SubscriptionFormat::Sip008:
      result = read_sip008(trimmed);
      break;
  }
  if (!result) return result;

  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto millis = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  log::info(kParserLogTarget,
            fmt::format("[SubscriptionParser] 解析完成 共 {} 节点 协议分布={} 耗时={}ms format={}",
                        result->size(), protocol_counts(*result), millis, display_name(format)));
  return result;
}

}  // namespace SubscriptionParser

std::expected<std::vector<node::StandardNode>, SubscriptionError> parse_uri_list(
    std::string_view text) {
  std::uint32_t total = 0;
  std::uint32_t uri_lines = 0;
  std::uint32_t failed = 0;
  std::uint32_t skipped = 0;
  Nodes nodes;
  const bool debug_enabled = log::enabled(log::Level::Debug, kParserLogTarget);

  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = unicode::trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    ++total;
    if (has_known_scheme(line)) {
      ++uri_lines;
      if (auto node = parse_share_link(line)) {
        nodes.push_back(std::move(*node));
      } else {
        ++failed;
      }
      continue;
    }
    ++skipped;
    if (debug_enabled) {
      log::debug(kParserLogTarget, fmt::format("[SubscriptionParser] 跳过非节点 URI 行 head={}",
                                               redacted_document_head(line, 60)));
    }
  }

  nodes.shrink_to_fit();
  if (nodes.empty()) {
    return std::unexpected(SubscriptionError::invalid_format(fmt::format(
        "未解析出任何节点：共 {} 行，其中 {} 行是节点 URI（{} 行解析失败），{} 行非 URI 已跳过",
        total, uri_lines, failed, skipped)));
  }
  if (failed > 0) {
    log::warn(kParserLogTarget,
              "⚠ [SubscriptionParser] parse_uri_list 部分行未解析（详见上方 parser warn）",
              {{"total", total}, {"failed", failed}});
  }
  log::info(
      kParserLogTarget, "✓ [SubscriptionParser] parse_uri_list 完成",
      {{"total", total}, {"uri_lines", uri_lines}, {"skipped", skipped}, {"kept", nodes.size()}});
  return nodes;
}

}  // namespace quelt::subscription
