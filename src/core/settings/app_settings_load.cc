/*
 * Loads the settings by trying the remote document, then the built-in copy, then defaults.
 * load_remote wraps the address text into a one-element JSON array and passes it to
 * fetch_remote_app_config_android, whose JSON answer carries the document text in decrypted_json.
 * parsed_document keeps the parsed settings together with the raw sspanelMetronConfig object text,
 * so that apply_app_settings can inject it later. After the optional expansion, the built-in copy
 * is decrypted and parsed again to refill sections the expansion left empty; then the settings are
 * applied and a summary with the elapsed time is logged.
 */
#include "core/settings/app_settings_load.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

#include "core/fetch/remote_config.h"
#include "core/fetch/simple_http_get.h"
#include "core/health/delay_test_params.h"
#include "core/quelt_core.h"
#include "core/settings/app_settings_apply.h"
#include "core/settings/app_settings_parse.h"
#include "core/settings/settings_readers.h"
#include "foundation/redact.h"
#include "foundation/storage_crypto.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::app_settings";
constexpr std::string_view kFetchTag = "fetch_remote_app_config_android";
constexpr std::uint64_t kFallbackGetTimeoutSecs = 3;

// A document and the raw SSPanel section of the text it was read from.
struct LoadedSettings {
  AppSettings settings;
  std::optional<std::string> sspanel_raw;
};

std::optional<LoadedSettings> parsed_document(std::string_view text) {
  auto settings = parse_app_settings(text);
  if (!settings) return std::nullopt;
  return LoadedSettings{std::move(*settings), extract_sspanel_metron_raw(text)};
}

std::string url_list_json_of(const std::string& url_list) {
  // The whole list text becomes one JSON string: "a,b" gives ["a,b"]. Any splitting into addresses
  // is left to whoever reads the array.
  std::string out = "[";
  json::append_string(out, url_list);
  out += "]";
  return out;
}

std::optional<LoadedSettings> load_remote(QueltCore& core, const std::string& url_list) {
  // A blank list skips the fetch, and load_app_settings falls through to the built-in copy.
  if (unicode::trim(url_list).empty()) return std::nullopt;
  auto fetched = fetch_remote_app_config_android(core, url_list_json_of(url_list));
  if (!fetched) {
    log::warn(kTarget,
              fmt::format("[AppSettings] inline OSS 拉取失败: {}", to_string(fetched.error())));
    return std::nullopt;
  }
  const auto result = json::parse(*fetched);
  if (!result) {
    log::warn(kTarget, fmt::format("[AppSettings] inline OSS 响应 JSON 解析失败: {}",
                                   result.error().text()));
    return std::nullopt;
  }
  // A missing decrypted_json gives an empty document, which parse_app_settings rejects, so the
  // built-in copy is tried next. A missing source only shows as "?" in the log.
  const std::string source = json_get_string_or(*result, "source", "?");
  const std::string document = json_get_string_or(*result, "decrypted_json", "");
  log::info(kTarget, fmt::format("[AppSettings] inline OSS 解密 source={} decrypted_len={}b",
                                 source, document.size()));
  auto loaded = parsed_document(document);
  if (!loaded) log::warn(kTarget, "[AppSettings] inline OSS 解析 AppSettings 失败 走 bundled 兜底");
  return loaded;
}

std::optional<LoadedSettings> load_bundled(const std::string& bundled) {
  if (unicode::trim(bundled).empty()) {
    log::warn(kTarget, "[AppSettings] inline OSS + bundled 都不可用 返回 default");
    return std::nullopt;
  }
  const std::string document = decrypt_content(bundled);
  log::info(kTarget, fmt::format("[AppSettings] inline bundled 解密 enc_len={}b decrypted_len={}b",
                                 bundled.size(), document.size()));
  auto loaded = parsed_document(document);
  if (!loaded)
    log::warn(kTarget, "[AppSettings] inline bundled 解析 AppSettings 失败 返回 default");
  return loaded;
}

// The built-in document's settings for the section refill; nothing when
// the copy is blank or does not hold a usable document.
std::optional<AppSettings> bundled_for_refill(const std::string& bundled) {
  if (unicode::trim(bundled).empty()) return std::nullopt;
  const std::string document = decrypt_content(bundled);
  // Only text that starts with '{' after leading blanks reaches parse_app_settings. Anything else
  // gives no refill, without that parser's warnings.
  if (!unicode::trim_start(document).starts_with('{')) return std::nullopt;
  return parse_app_settings(document);
}

// Sections that name a remote document the expansion could not fill take
// the built-in copy's content; their source stays.
void refill_from_bundled(AppSettings& settings, const AppSettings& built_in) {
  auto& links = settings.quick_links;
  // A refill needs three things: the section names a source, it still has no items after
  // expansion, and the built-in copy has items. For example, quickLinks with a source and 0 items,
  // against 4 built-in items, ends with those 4 items.
  if (links.items.empty() && !links.source.empty() && !built_in.quick_links.items.empty()) {
    links.items = built_in.quick_links.items;
    log::info(kTarget,
              fmt::format("[AppSettings] ✓ quickLinks 远程展开失败 → bundled inline 兜底 items={}",
                          links.items.size()));
  }
  auto& campus = settings.campus_network;
  // Campus mappings follow the same rule as quickLinks. A section absent from the document is
  // never created from the built-in copy.
  if (campus && campus->mappings.empty() && !campus->source.empty() && built_in.campus_network &&
      !built_in.campus_network->mappings.empty()) {
    campus->mappings = built_in.campus_network->mappings;
    log::info(
        kTarget,
        fmt::format("[AppSettings] ✓ campusNetwork 远程展开失败 → bundled inline 兜底 mappings={}",
                    campus->mappings.size()));
  }
  auto& update = settings.update_info;
  if (update && update->downloads.empty() && !update->source.empty() && built_in.update_info &&
      !built_in.update_info->downloads.empty()) {
    // The whole updateInfo section is replaced by the built-in one. The document's own source is
    // moved aside first, because the assignment would overwrite it, and is then put back.
    RemoteSourceRef source = std::move(update->source);
    *update = *built_in.update_info;
    update->source = std::move(source);
    log::info(
        kTarget,
        fmt::format("[AppSettings] ✓ updateInfo 远程展开失败 → bundled inline 兜底 downloads={}",
                    update->downloads.size()));
  }
}

std::string device_limit_summary(const std::optional<AppManageSettings>& manage) {
  if (!manage) return "None";
  return fmt::format("Some{{enabled={},reportUrl={},prefix={},interval={}}}", manage->enabled,
                     manage->report_urls.size(), manage->report_prefix, manage->interval_seconds);
}

void log_summary(const AppSettings& s, std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A negative elapsed count is shown as 0 ms.
  const auto ms = elapsed.count() < 0
                      ? 0
                      : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  log::info(
      kTarget,
      fmt::format("[AppSettings] load_app_settings 完成 panel_type={} panel_url={} api_urls={} "
                  "customer_service={} delay_test_enabled={} delay_method={} customUA={} "
                  "app_name={} deviceLimit={} 耗时={}ms",
                  s.panel_type, json::debug_quote(redact_sensitive(s.primary_api_url).view()),
                  s.api_settings.urls.size(),
                  s.customer_service ? s.customer_service->provider : std::string("none"),
                  s.delay_test.enabled, delay_test_method_name(s.delay_test.method),
                  json::debug_quote(s.custom_user_agent), json::debug_quote(s.app_name),
                  device_limit_summary(s.app_manage), ms));
}

std::expected<std::string, CoreError> fallback_answer(const std::string& url,
                                                      const std::string& answer) {
  const auto parsed = json::parse(answer);
  if (!parsed) {
    log::error(kTarget, fmt::format("[fetch_remote_app_config_android] 兜底响应无效 url={} err={}",
                                    redact_sensitive(url).view(), parsed.error().text()));
    return std::unexpected(CoreError::internal("internal_serialize_failed",
                                               "HTTP 兜底响应: " + parsed.error().text()));
  }
  // A missing or negative status reads as 0 and fails the 200 check. The body must be a non-empty
  // string.
  const auto status = json::non_negative_integer(json::member(*parsed, "status")).value_or(0);
  const json::Value* body = json::member(*parsed, "body");
  const bool has_body =
      body != nullptr && body->is_string() && !body->get_ref<const std::string&>().empty();
  if (status != 200 || !has_body) {
    log::error(kTarget, fmt::format("[fetch_remote_app_config_android] 兜底失败 url={} status={} "
                                    "body_empty={}",
                                    redact_sensitive(url).view(), status, !has_body));
    return std::unexpected(
        CoreError::with_params("config_remote_fallback_http", {std::to_string(status)}));
  }
  const auto& text = body->get_ref<const std::string&>();
  log::info(kTarget,
            fmt::format("[fetch_remote_app_config_android] ✅ 兜底成功 status={} body_len={}b",
                        status, text.size()));
  json::Value result = json::Value::object();
  // The body is decrypted and wrapped in the same object shape load_remote reads from the main
  // channel, with empty_primary false and source fallback_http.
  result["decrypted_json"] = decrypt_content(text);
  result["empty_primary"] = false;
  result["source"] = "fallback_http";
  return json::dump(result);
}

}  // namespace

std::expected<std::string, CoreError> fetch_remote_app_config_android(QueltCore& core,
                                                                      std::string url_list_json) {
  // The main channel gets two empty texts for its remaining arguments. Its answer is returned
  // unchanged on success.
  auto main = fetch_remote_config_decrypted(core, url_list_json, "", "");
  if (main) return main;
  log::info(kTarget, fmt::format("[fetch_remote_app_config_android] 主通道失败 → 走 HTTP 兜底: {}",
                                 to_string(main.error())));
  std::vector<std::string> urls;
  // Blank addresses are dropped. When none remain, the result is config_no_oss_url, without any
  // GET.
  for (std::string& url : parse_oss_urls_json(kFetchTag, url_list_json)) {
    if (!unicode::trim(url).empty()) urls.push_back(std::move(url));
  }
  if (urls.empty()) {
    log::error(kTarget, "[fetch_remote_app_config_android] 无可用 OSS URL");
    return std::unexpected(CoreError::from_code("config_no_oss_url"));
  }
  std::optional<CoreError> last_error;
  // Addresses are tried in order, each with a 3-second timeout and the document size cap. The
  // first one that answers at all decides the result: a non-200 answer returns an error without
  // trying the rest.
  for (std::size_t i = 0; i < urls.size(); ++i) {
    log::info(kTarget, fmt::format("[fetch_remote_app_config_android] 兜底 HTTP GET [{}/{}]: {}",
                                   i + 1, urls.size(), redact_sensitive(urls[i]).view()));
    auto answer = simple_http_get(core, urls[i], kFallbackGetTimeoutSecs, "", "[]",
                                  kMaxAppSettingsDocumentBytes);
    if (answer) return fallback_answer(urls[i], *answer);
    log::warn(kTarget, fmt::format("[fetch_remote_app_config_android] 兜底源 {}/{} 失败", i + 1,
                                   urls.size()));
    last_error = std::move(answer.error());
  }
  // The list is non-empty and each pass either returns or sets last_error, so last_error holds a
  // value here: the error of the last address.
  return std::unexpected(std::move(*last_error));
}

AppSettings load_app_settings(QueltCore& core, std::string url_list, std::string bundled,
                              const RemoteSectionExpansion& expand) {
  const auto start = std::chrono::steady_clock::now();
  log::info(kTarget,
            fmt::format("[AppSettings] load_app_settings 开始 oss_url={} bundled_len={}b",
                        json::debug_quote(redact_sensitive(unicode::trim(url_list)).view()),
                        bundled.size()));
  std::optional<LoadedSettings> loaded = load_remote(core, url_list);
  if (!loaded) loaded = load_bundled(bundled);
  // Defaults carry no raw SSPanel text, so inject_sspanel_config does nothing for them.
  if (!loaded) loaded = LoadedSettings{AppSettings::defaults(), std::nullopt};
  AppSettings settings = std::move(loaded->settings);
  // The expansion takes and returns the settings by value. An empty function leaves sections as
  // read.
  if (expand) settings = expand(core, std::move(settings));
  // The built-in copy is decrypted and parsed again even when it was the loaded source. The refill
  // only touches sections that are still empty.
  if (const auto built_in = bundled_for_refill(bundled)) refill_from_bundled(settings, *built_in);
  // The SSPanel text comes from the document as loaded, not from the expansion's result.
  apply_app_settings(core, settings, loaded->sspanel_raw);
  log_summary(settings, start);
  return settings;
}

}  // namespace quelt
