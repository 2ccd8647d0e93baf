/*
 * Turns a JSON list of configuration source entries into a de-duplicated URL list. It then fetches
 * the remote configuration through ConfigFetcher on the core's runtime, using the pre-proxy and
 * the settings document size cap, and returns config_json, source and from_cache as JSON.
 * fetch_remote_config_decrypted runs that same fetch, parses its own result back, and returns the
 * decrypted configuration, an empty-primary flag and the source. flatten_oss_source splits one
 * entry on ASCII and full-width separators; parse_oss_urls_json applies it to every entry and
 * merges the URLs in first-seen order.
 */
#include "core/fetch/remote_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/fetch/pre_proxy_url.h"
#include "core/quelt_core.h"
#include "core/settings/app_settings_parse.h"
#include "foundation/storage_crypto.h"
#include "platform/json.h"
#include "platform/json_reader.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/unicode.h"
#include "resilience/config_fetcher.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::resilience";

// Besides ASCII tab, line feed, carriage return, space, comma and semicolon, the ideographic space
// U+3000 and the full-width comma U+FF0C and semicolon U+FF1B also separate URLs.
bool is_separator(char32_t cp) {
  switch (cp) {
    case U'\t':
    case U'\n':
    case U'\r':
    case U' ':
    case U',':
    case U';':
    case U'\u3000':
    case U'\uFF0C':
    case U'\uFF1B':
      return true;
    default:
      return false;
  }
}

// A linear scan of what was already kept, so the first occurrence wins and order is preserved.
void append_unique(std::vector<std::string>& out, std::string_view piece) {
  if (std::find(out.begin(), out.end(), piece) == out.end()) out.emplace_back(piece);
}

}  // namespace

// Example: "a.com, b.com；a.com" gives the pieces "a.com", "b.com" (split on the full-width
// semicolon) and "a.com" again, which is dropped, so the result is ["a.com", "b.com"].
std::vector<std::string> flatten_oss_source(std::string_view item) {
  std::vector<std::string> urls;
  std::size_t piece_start = 0;
  std::size_t at = 0;
  // Takes the text from piece_start up to `end`; an empty piece, from a leading separator or two
  // adjacent ones, is dropped after trimming.
  const auto take_piece = [&](std::size_t end) {
    // Pieces are trimmed of Unicode white space beyond the separators.
    const std::string_view piece = unicode::trim(item.substr(piece_start, end - piece_start));
    if (!piece.empty()) append_unique(urls, piece);
  };
  while (at < item.size()) {
    auto decoded = unicode::decode_utf8_at(item, at);
    // A broken byte is never a separator: it stays inside its piece.
    const std::size_t width = decoded ? decoded->len : 1;
    // A decoded separator closes the current piece, and the next piece starts past the separator's
    // full width, for example 3 bytes for U+FF0C.
    if (decoded && is_separator(decoded->cp)) {
      take_piece(at);
      piece_start = at + width;
    }
    at += width;
  }
  // The last piece runs to the end of the text; an item with no separator yields itself, trimmed.
  take_piece(item.size());
  return urls;
}

std::vector<std::string> parse_oss_urls_json(std::string_view tag, std::string_view text) {
  auto items = json::read_text(text, &json::Reader<std::vector<std::string>>::read);
  // Text that is not a JSON array of strings gives no URLs and a warning, never an error to the
  // caller.
  if (!items) {
    log::warn(kTarget, fmt::format("[{}] oss_urls_json 解析失败 fallback=[] len={}b err={}", tag,
                                   text.size(), items.error().text()));
    return {};
  }
  std::vector<std::string> urls;
  for (const std::string& item : *items) {
    // Duplicates are also removed across items, not only within one.
    for (const std::string& url : flatten_oss_source(item)) append_unique(urls, url);
  }
  // The line is logged only when the counts differ: ["a b", "a"] flattens to ["a", "b"], 2 items
  // and 2 URLs, so nothing is logged even though both splitting and de-duplication happened.
  if (urls.size() != items->size()) {
    log::info(kTarget,
              fmt::format("[{}] OSS 源摊平: {} 项 → {} 个地址", tag, items->size(), urls.size()));
  }
  return urls;
}

std::expected<std::string, CoreError> fetch_remote_config(QueltCore& core,
                                                          std::string_view oss_urls_json,
                                                          std::string_view dns_domain,
                                                          std::string_view decrypt_key) {
  // Malformed source JSON yields an empty URL list, which is still handed to the fetcher.
  std::vector<std::string> urls = parse_oss_urls_json("fetch_remote_config", oss_urls_json);
  log::info(kTarget, fmt::format("[FFI] fetch_remote_config 入口: oss_urls={} dns_domain={} "
                                 "decrypt_key_len={}b",
                                 urls.size(), dns_domain, decrypt_key.size()));
  const auto start = std::chrono::steady_clock::now();
  // The document is the application settings: a larger download is refused
  // while it arrives rather than read whole and dropped by the settings reader.
  resilience::ConfigFetcher fetcher(std::move(urls), std::string(dns_domain),
                                    std::string(decrypt_key), get_pre_proxy_url(core),
                                    {.max_document_bytes = kMaxAppSettingsDocumentBytes});
  // The runtime passes the fetch a stop token; a failure of the runtime itself and a failure of
  // the fetch are merged below into one error string.
  auto outcome = core.runtime().block_on(
      [&fetcher](std::stop_token stop) { return fetcher.fetch(std::move(stop)); });
  std::expected<resilience::ConfigFetchResult, std::string> fetched =
      outcome ? std::move(*outcome) : std::unexpected(outcome.error().message());
  if (!fetched) {
    log::info(kTarget, fmt::format("[fetch_remote_config] 拉取失败 耗时={}ms err={}",
                                   runtime::elapsed_ms(start), fetched.error()));
    // Both kinds of failure are reported under the code config_fetch_failed, with the string as
    // message.
    return std::unexpected(CoreError::internal("config_fetch_failed", fetched.error()));
  }
  log::info(kTarget,
            fmt::format("[fetch_remote_config] ✅ 完成 耗时={}ms", runtime::elapsed_ms(start)));
  // An ordered object, so the keys are dumped in the order set here.
  json::OrderedValue result = json::OrderedValue::object();
  result["config_json"] = std::move(fetched->config_json);
  result["source"] = std::move(fetched->source);
  result["from_cache"] = fetched->from_cache;
  return json::dump(result);
}

std::expected<std::string, CoreError> fetch_remote_config_decrypted(QueltCore& core,
                                                                    std::string_view oss_urls_json,
                                                                    std::string_view dns_domain,
                                                                    std::string_view decrypt_key) {
  // Reuses the whole fetch and then parses its JSON output back; a failure of that parse is
  // reported as internal_serialize_failed.
  auto fetched = fetch_remote_config(core, oss_urls_json, dns_domain, decrypt_key);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  auto parsed = json::parse(*fetched);
  if (!parsed) {
    log::error(kTarget, fmt::format("[fetch_remote_config_decrypted] 响应 JSON 无效 "
                                    "result_len={}b err={}",
                                    fetched->size(), parsed.error().text()));
    return std::unexpected(CoreError::internal("internal_serialize_failed",
                                               "配置响应 JSON: " + parsed.error().text()));
  }
  const json::Value* config_member = json::member(*parsed, "config_json");
  const json::Value* source_member = json::member(*parsed, "source");
  // A missing or non-string config_json becomes empty, which is reported through empty_primary
  // rather than as an error; a missing source becomes "unknown".
  const std::string config = config_member != nullptr && config_member->is_string()
                                 ? config_member->get<std::string>()
                                 : std::string();
  const std::string source = source_member != nullptr && source_member->is_string()
                                 ? source_member->get<std::string>()
                                 : std::string("unknown");
  log::info(kTarget, fmt::format("[fetch_remote_config_decrypted] source={} config_json_len={}b",
                                 source, config.size()));

  json::Value result = json::Value::object();
  // decrypt_content is called only on non-empty text; an empty configuration gives an empty
  // decrypted_json.
  result["decrypted_json"] = config.empty() ? std::string() : decrypt_content(config);
  result["empty_primary"] = config.empty();
  result["source"] = source;
  return json::dump(result);
}

}  // namespace quelt
