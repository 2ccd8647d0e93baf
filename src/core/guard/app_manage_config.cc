/*
 * Turns the parsed deviceLimit object into AppManageConfig and AppManageRuntimeConfig. Each field
 * is read on its own, and a missing or mistyped value keeps the struct default. Report URLs pass
 * through two stages: written_report_urls gathers the strings, and usable_report_urls filters and
 * caps them. report_hosts then derives lower-case DNS host names from the surviving URLs. The two
 * JSON helpers at the end parse their text again on every call.
 */
#include "core/guard/app_manage_config.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/ip_text.h"
#include "platform/ascii_text.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/url.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::app_manage";
constexpr std::size_t kReportHostMaxBytes = 253;

bool read_enabled_flag(const json::Value* value) {
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  // Example: 2 reads as enabled and 0 as disabled.
  if (auto number = json::non_negative_integer(*value)) return *number > 0;
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    // "TRUE" is accepted; "yes" or "on" is not.
    return text == "1" || ascii::iequals(text, "true");
  }
  return false;
}

std::vector<std::string> written_report_urls(const json::Value* value) {
  std::vector<std::string> urls;
  if (value == nullptr) return urls;
  if (value->is_string()) {
    // A single string is taken whole and never split.
    urls.push_back(value->get<std::string>());
  } else if (value->is_array()) {
    for (const json::Value& item : *value) {
      // Non-string items are skipped here and never reach the drop count logged later.
      if (item.is_string()) urls.push_back(item.get<std::string>());
    }
  }
  return urls;
}

bool is_absolute_web_url(std::string_view text) {
  auto parts = url::split_url(text);
  return parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty();
}

// Only URLs a request can reach, and no more than the race runs probes for.
std::vector<std::string> usable_report_urls(std::vector<std::string> written) {
  std::vector<std::string> usable;
  for (std::string& url : written) {
    // The cap is checked before the URL itself and order is kept. Example: 20 valid URLs keep the
    // first 16 and log 4 dropped.
    if (usable.size() < kMaxReportUrls && is_absolute_web_url(url))
      usable.push_back(std::move(url));
  }
  if (usable.size() < written.size()) {
    log::warn(kTarget,
              fmt::format("[AppManage] reportUrl 丢弃 {} 项（仅收 http(s) 绝对地址，至多 {} 个）",
                          written.size() - usable.size(), kMaxReportUrls));
  }
  return usable;
}

std::uint64_t read_interval(const json::Value* value) {
  const std::optional<std::uint64_t> configured =
      value != nullptr ? json::non_negative_integer(*value) : std::nullopt;
  // Examples: missing or not an integer gives 60; 5 becomes 15; 3000000000 becomes 2147483647.
  if (!configured) return kGuardDefaultIntervalSecs;
  if (*configured < kGuardIntervalFloorSecs) {
    log::debug(kTarget, "[AppManage] intervalSeconds 低于下限，按下限执行",
               {{"configured", static_cast<unsigned long long>(*configured)},
                {"floor", static_cast<unsigned long long>(kGuardIntervalFloorSecs)}});
    return kGuardIntervalFloorSecs;
  }
  return std::min(*configured, kGuardIntervalCeilingSecs);
}

bool is_report_dns_name(std::string_view host) {
  if (host.empty() || host.size() > kReportHostMaxBytes) return false;
  return std::ranges::all_of(host,
                             [](char c) { return ascii::is_alnum(c) || c == '-' || c == '.'; });
}

// The host of one report URL as the URL parser reads it (scheme and host in
// any case), in lower case; nothing for a URL that does not parse.
std::optional<std::string> report_host(std::string_view url) {
  auto parts = url::split_url(url);
  if (!parts) return std::nullopt;
  // Lowered before the IP and character checks, so "API.Example.COM" yields "api.example.com".
  std::string host = ascii::lower(parts->host);
  if (host.empty() || config::is_ip_address(host) || !is_report_dns_name(host)) return std::nullopt;
  return host;
}

}  // namespace

AppManageConfig read_app_manage_config(const json::Value& value) {
  AppManageConfig config;
  // A non-object yields all defaults, including enabled false.
  if (!value.is_object()) return config;
  config.enabled = read_enabled_flag(json::member(value, "enabled"));
  config.report_urls = usable_report_urls(written_report_urls(json::member(value, "reportUrl")));
  if (const json::Value* prefix = json::member(value, "reportPrefix");
      prefix && prefix->is_string()) {
    config.report_prefix = prefix->get<std::string>();
  }
  config.interval_secs = read_interval(json::member(value, "intervalSeconds"));
  if (const json::Value* flag = json::member(value, "reportIp"); flag && flag->is_boolean()) {
    config.report_ip = flag->get<bool>();
  }
  return config;
}

AppManageRuntimeConfig read_app_manage_encryption(const json::Value& value) {
  AppManageRuntimeConfig config;
  const json::Value* encryption = json::member(value, "encryption");
  // With no encryption object the key stays empty and both flags stay true.
  if (encryption == nullptr || !encryption->is_object()) return config;
  if (const json::Value* key = json::member(*encryption, "key"); key && key->is_string()) {
    config.key = key->get<std::string>();
  }
  if (const json::Value* path = json::member(*encryption, "encryptionPath");
      path && path->is_boolean()) {
    config.encryption_path = path->get<bool>();
  }
  if (const json::Value* param = json::member(*encryption, "encryptionParam");
      param && param->is_boolean()) {
    config.encryption_param = param->get<bool>();
  }
  // The key is kept as written either way; only a warning is logged here.
  if (!config.key.empty() && config.key.size() != 32) {
    log::warn(
        kTarget,
        fmt::format("[AppManage] encryption.key 长度 {} 非 32，本次将回退到内置 build_config key",
                    config.key.size()));
  }
  return config;
}

std::string guard_os_version(const json::Value& value) {
  const json::Value* os = json::member(value, "osVersionOverride");
  // An empty override also falls back to "Linux".
  if (os != nullptr && os->is_string() && !os->get_ref<const std::string&>().empty()) {
    return os->get<std::string>();
  }
  return "Linux";
}

std::vector<std::string> report_hosts(const std::vector<std::string>& report_urls) {
  std::vector<std::string> hosts;
  for (const std::string& url : report_urls) {
    // Failing URLs are skipped and repeats are kept, so hosts line up with usable URLs only.
    if (auto host = report_host(url)) hosts.push_back(std::move(*host));
  }
  return hosts;
}

std::optional<std::string> extract_json_sub_object(std::string_view json_text,
                                                   std::string_view key) {
  auto value = json::parse(json_text);
  if (!value) return std::nullopt;
  const json::Value* member = json::member(*value, key);
  if (member == nullptr || !member->is_object()) return std::nullopt;
  // Serialized again as compact text.
  return json::dump(*member);
}

bool app_manage_status_is_disabled(std::string_view json_text) {
  auto value = json::parse(json_text);
  // Text that does not parse counts as not disabled.
  if (!value) return false;
  const json::Value* status = json::member(*value, "status");
  return status != nullptr && status->is_string() &&
         status->get_ref<const std::string&>() == "disabled";
}

}  // namespace quelt
