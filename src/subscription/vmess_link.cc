#include "subscription/vmess_link.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>

#include "platform/json.h"
#include "platform/log.h"
#include "subscription/link_parts.h"
#include "subscription/node_parts.h"
#include "subscription/reader_json.h"
#include "subscription/reader_log.h"
#include "subscription/reader_text.h"

namespace quelt::subscription {
namespace {

constexpr std::string_view kVmessPrefix = "vmess://";

std::optional<std::string> any_string(const json::Value& object, std::string_view key) {
  const json::Value* value = json::member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> non_empty_string(const json::Value& object, std::string_view key) {
  auto text = any_string(object, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::string node_name(const json::Value& object) {
  if (const json::Value* ps = json::member(object, "ps")) {
    return ps->is_string() ? ps->get<std::string>() : "VMess";
  }
  return any_string(object, "remarks").value_or("VMess");
}

std::uint32_t alter_id(const json::Value& object) {
  const json::Value* aid = json::member(object, "aid");
  if (aid == nullptr) return 0;
  if (aid->is_string()) return parse_decimal_u32(aid->get_ref<const std::string&>()).value_or(0);
  return static_cast<std::uint32_t>(json::non_negative_integer(*aid).value_or(0));
}

bool insecure_flag(const json::Value& object) {
  // A key counts only when present and not null.
  auto counting = [&](std::string_view key) -> const json::Value* {
    const json::Value* value = json::member(object, key);
    return value != nullptr && !value->is_null() ? value : nullptr;
  };
  bool insecure = false;
  for (std::string_view key : {"allowInsecure", "allow_insecure", "insecure"}) {
    if (const json::Value* value = counting(key)) {
      insecure = json_truthy(*value);
      break;
    }
  }
  if (const json::Value* value = counting("verify_cert")) insecure = !json_truthy(*value);
  if (const json::Value* value = counting("skip-cert-verify")) insecure = json_truthy(*value);
  return insecure;
}

}  // namespace

std::optional<node::StandardNode> parse_vmess_link(std::string_view line) {
  if (!line.starts_with(kVmessPrefix)) return std::nullopt;
  const std::string_view body = line.substr(kVmessPrefix.size());
  const auto plain = decode_base64_lenient(body);
  if (!plain) {
    log::warn(kParserLogTarget,
              fmt::format("[parser] vmess Base64 解码失败 raw_len={}", body.size()));
    return std::nullopt;
  }
  const auto parsed = json::parse(*plain);
  if (!parsed) {
    log::warn(kParserLogTarget, fmt::format("[parser] vmess JSON 解析失败 plain_len={} err={}",
                                            plain->size(), parsed.error().text()));
    return std::nullopt;
  }
  const json::Value& object = *parsed;

  auto node = new_reader_node();
  if (!node) return std::nullopt;
  node->name = node_name(object);
  node->server = any_string(object, "add").value_or("");
  node->port = json_port(object, "port").value_or(443);

  const std::string network = any_string(object, "net").value_or("tcp");
  const auto host = non_empty_string(object, "host");
  const auto path = non_empty_string(object, "path");
  std::optional<std::string> transport_path = path;
  if (network == "grpc") {
    transport_path = non_empty_string(object, "serviceName");
    if (!transport_path) transport_path = non_empty_string(object, "servicename");
    if (!transport_path) transport_path = path;
  }
  node->protocol = node::VMess{
      .uuid = any_string(object, "id").value_or(""),
      .alter_id = alter_id(object),
      .security = any_string(object, "scy").value_or("auto"),
      .transport = build_transport(network, transport_path, host),
  };

  node->tls.enabled = any_string(object, "tls") == "tls";
  node->tls.server_name = non_empty_string(object, "sni");
  if (!node->tls.server_name) node->tls.server_name = host;
  node->tls.insecure = insecure_flag(object);
  if (const auto alpn = non_empty_string(object, "alpn")) node->tls.alpn = split_alpn_list(*alpn);
  node->tls.fingerprint = non_empty_string(object, "fp");
  return node;
}

}  // namespace quelt::subscription
