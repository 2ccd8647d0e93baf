/*
 * Registers a new WARP device in one pass. make_key_pair draws 32 bytes from the options' random
 * source and derives the X25519 public key. request_body wraps that public key in the fixed JSON
 * the API takes, and warp_register POSTs it to the trimmed base URL plus the registration path. A
 * 2xx body is parsed and handed, with the key texts, to read_response. read_response walks
 * config.interface.addresses and config.peers, applies address defaults and prefix lengths, and
 * turns client_id into the reserved bytes. Each failing step returns its own error text; success
 * logs the device id, addresses and field lengths, and warns when the server key is not 44
 * characters.
 */
#include "exits/warp_register.h"

#include <fmt/format.h>

#include <array>
#include <cstring>  // explicit_bzero
#include <optional>
#include <vector>

#include "exits/json_error_log.h"
#include "exits/warp_client_id.h"
#include "foundation/redact.h"
#include "platform/base64.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::exits {
namespace {

constexpr std::string_view kTarget = "proxy_config::warp";
constexpr std::string_view kRegisterPath = "/v0a4005/reg";
constexpr std::size_t kPrivateKeyBytes = 32;
constexpr std::size_t kWireGuardKeyTextLength = 44;
constexpr std::size_t kPeerPreviewBytes = 500;
// A registration reply is a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxRegisterReplyBytes = 1024 * 1024;

struct KeyTexts {
  std::string private_key;
  std::string public_key;
};

// A short read from the random source is refused rather than padded, since the private key must be
// exactly 32 bytes. The raw bytes are wiped on both the success path and the X25519 failure path,
// which is why the public-key error is checked only after the wipe.
std::expected<KeyTexts, std::string> make_key_pair(const WarpRegisterOptions& options) {
  auto raw = options.random_bytes(kPrivateKeyBytes);
  if (!raw) return std::unexpected(raw.error().message());
  if (raw->size() != kPrivateKeyBytes) {
    return std::unexpected(
        fmt::format("random source gave {} bytes, expected {}", raw->size(), kPrivateKeyBytes));
  }
  auto public_key = crypto::x25519_public_key(*raw);
  KeyTexts keys;
  if (public_key) {
    keys.private_key = base64::encode(*raw, base64::Alphabet::Standard, base64::Padding::With);
    keys.public_key =
        base64::encode(*public_key, base64::Alphabet::Standard, base64::Padding::With);
  }
  // The raw key must not linger in freed memory once its text exists.
  ::explicit_bzero(raw->data(), raw->size());
  if (!public_key) return std::unexpected(public_key.error().message());
  return keys;
}

// Only the public key varies between calls; every other member is a fixed value.
std::string request_body(std::string_view public_key) {
  // Value keeps its members sorted by key, which is the order the API gets.
  json::Value body = json::Value::object();
  body["fcm_token"] = "";
  body["install_id"] = "";
  body["key"] = public_key;
  body["locale"] = "en_US";
  body["model"] = "PC";
  body["tos"] = "2026-01-01T00:00:00+00:00";
  body["type"] = "Android";
  body["warp_enabled"] = true;
  return json::dump(body);
}

// A member that is present but not a string counts as absent, so the callers' value_or defaults
// apply to it as well.
std::optional<std::string> string_member(const json::Value& value, std::string_view key) {
  const json::Value* found = json::member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The first of the spellings WARP has used that holds a usable key.
const std::string* peer_key(const json::Value& peer) {
  // A spelling that is present but blank after trimming is skipped, letting a later spelling
  // supply the key. The returned pointer refers into peer and is valid only while the parsed
  // response lives.
  for (std::string_view key : {"public_key", "publicKey", "peer_public_key"}) {
    const json::Value* found = json::member(peer, key);
    if (found == nullptr || !found->is_string()) continue;
    const std::string& text = found->get_ref<const std::string&>();
    if (!unicode::trim(text).empty()) return &text;
  }
  return nullptr;
}

// Rust's debug form of the keys: Some(["a", "b"]), or None.
std::string debug_key_list(const json::Value& peer) {
  // A peers[0] that is not an object is reported as None, the same as having no key list.
  if (!peer.is_object()) return "None";
  std::string out = "Some([";
  bool first = true;
  for (const auto& item : peer.items()) {
    if (!first) out += ", ";
    first = false;
    out += json::debug_quote(item.key());
  }
  out += "])";
  return out;
}

void log_missing_peer_key(const json::Value& peer) {
  log::error(kTarget,
             fmt::format("[WARP] peers[0] 里找不到 public_key/publicKey 字段，实际 keys={}",
                         debug_key_list(peer)));
  // The peer's dump passes through redaction and is cut at 500 bytes on a character boundary
  // before it is logged.
  const std::string redacted = redact_document_preview(json::dump(peer));
  log::error(kTarget, fmt::format("[WARP] peers[0] 原始结构（前 500 字符）: {}",
                                  truncate_to_char_boundary(redacted, kPeerPreviewBytes)));
}

// An address that already has a '/' is kept as it is. Otherwise the caller's suffix is appended:
// "/32" for v4, "/128" for v6.
std::string with_prefix_length(const std::string& address, std::string_view suffix) {
  if (address.find('/') != std::string::npos) return address;
  return fmt::format("{}{}", address, suffix);
}

std::expected<WarpConfig, std::string> read_response(const json::Value& response, KeyTexts keys) {
  const json::Value* config = json::member(response, "config");
  if (config == nullptr) return std::unexpected("响应中缺少 config 字段");
  const json::Value* interface = json::member(*config, "interface");
  if (interface == nullptr) return std::unexpected("响应中缺少 config.interface");
  const json::Value* addresses = json::member(*interface, "addresses");
  if (addresses == nullptr) return std::unexpected("响应中缺少 addresses");
  // A missing or non-string v4 falls back to the default, while a missing v6 leaves the account
  // with only a v4 address.
  const std::string v4 = string_member(*addresses, "v4").value_or("172.16.0.2");
  const std::string v6 = string_member(*addresses, "v6").value_or("");
  const json::Value* peers = json::member(*config, "peers");
  if (peers == nullptr || !peers->is_array()) return std::unexpected("响应中缺少 peers");
  // Only peers[0] is consulted. An empty peers array is reported as a missing key without the
  // diagnostic log lines.
  const std::string* server_key = peers->empty() ? nullptr : peer_key(peers->front());
  if (server_key == nullptr) {
    if (!peers->empty()) log_missing_peer_key(peers->front());
    return std::unexpected("WARP 注册响应缺少 peer public_key");
  }
  // A missing client_id becomes empty text, which parse_client_id turns into three zero bytes with
  // a warning.
  const std::string client_id = string_member(*config, "client_id").value_or("");
  const std::array<std::uint8_t, 3> reserved = parse_client_id(client_id);

  return WarpConfig{
      .private_key = std::move(keys.private_key),
      .public_key = std::move(keys.public_key),
      .peer_public_key = *server_key,
      .address_v4 = with_prefix_length(v4, "/32"),
      .address_v6 = v6.empty() ? std::string() : with_prefix_length(v6, "/128"),
      .endpoint = std::string(kWarpEndpoint),
      .endpoint_port = kWarpEndpointPort,
      .reserved = std::vector<std::uint8_t>(reserved.begin(), reserved.end()),
      .device_id = string_member(response, "id").value_or(""),
      .token = string_member(response, "token").value_or(""),
  };
}

// Every trailing slash is removed so the path joins with exactly one '/'. A base ending in "//"
// gives the same URL as one with no slash.
std::string register_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}{}", base, kRegisterPath);
}

}  // namespace

std::expected<WarpConfig, std::string> warp_register(const WarpRegisterOptions& options,
                                                     std::stop_token cancel) {
  auto keys = make_key_pair(options);
  if (!keys) return std::unexpected(fmt::format("生成 WARP 密钥失败: {}", keys.error()));
  log::info(kTarget, "[WARP] 正在注册 Cloudflare WARP 设备...");

  http::HttpClient client;
  http::HttpRequest request;
  request.method = "POST";
  request.url = register_url(options.api_base_url);
  request.headers = {{"CF-Client-Version", "a-6.30-3596"}, {"Content-Type", "application/json"}};
  request.body = request_body(keys->public_key);
  request.timeout = options.timeout;
  request.proxy = std::nullopt;
  request.cancel = std::move(cancel);
  request.max_body_bytes = kMaxRegisterReplyBytes;
  auto response = client.send(request);
  if (!response) {
    // A reply over the body cap is reported as a read failure, distinct from connection-level
    // request failures.
    if (response.error().kind == http::HttpError::Kind::BodyTooLarge) {
      return std::unexpected(fmt::format("读取响应失败: {}", response.error().message));
    }
    return std::unexpected(fmt::format("WARP 注册请求失败: {}", response.error().message));
  }

  const std::string status = http::status_text(response->status);
  // Any status outside 200 through 299 is a failure; the log line carries only the status and the
  // body length.
  if (response->status < 200 || response->status > 299) {
    log::error(kTarget, "[WARP] 注册失败",
               {{"status", status}, {"resp_len", response->body.size()}});
    return std::unexpected(fmt::format("WARP 注册失败: HTTP {}", status));
  }
  log::debug(kTarget, "[WARP] 注册响应", {{"status", status}, {"resp_len", response->body.size()}});

  // Parse errors go through loggable_json_error, so a data error's message keeps its kind and
  // position but not the value it quoted.
  auto parsed = json::parse(response->body);
  if (!parsed) {
    return std::unexpected(
        fmt::format("解析响应 JSON 失败: {}", loggable_json_error(parsed.error())));
  }
  // keys is moved in, so from here the key texts live only in the returned config.
  auto config = read_response(*parsed, std::move(*keys));
  if (!config) return config;

  log::info(kTarget, fmt::format("[WARP] ✅ 注册成功: device_id={}, v4={}, v6={}", config->device_id,
                                 config->address_v4, config->address_v6));
  log::info(kTarget, fmt::format("[WARP] 诊断: reserved_len={}, peer_pubkey_len={}, priv_len={}, "
                                 "pub_len={}, endpoint={}:{}",
                                 config->reserved.size(), config->peer_public_key.size(),
                                 config->private_key.size(), config->public_key.size(),
                                 config->endpoint, config->endpoint_port));
  // The check is on length only; a 44-character text is not decoded or validated further.
  if (config->peer_public_key.size() != kWireGuardKeyTextLength) {
    log::warn(kTarget,
              fmt::format("[WARP] ⚠️ peer_public_key 长度异常 ({}字符，期望 44 "
                          "Base64)。WG 握手必失败。",
                          config->peer_public_key.size()));
  }
  return config;
}

}  // namespace quelt::exits
