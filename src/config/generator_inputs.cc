/*
 * Maps the generator's enumerations to and from the texts used by the engine document and by
 * callers, and derives the values several sections read from the options record: the effective
 * ports, whether TUN is on, and the WARP mode. Each enum-to-text switch is followed by a fixed
 * return, so a value outside its enumerators still yields text. ConfigError::text puts the name of
 * the error's kind in front of its message.
 */
#include "config/generator_inputs.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/json.h"
#include "platform/unicode.h"

namespace quelt::config {

GenerateOptions GenerateOptions::defaults() {
  GenerateOptions options;
  // The variable is read on every call; when it is unset the level is Warning.
  options.log_level = engine_log_level_from_env(std::getenv("QUELT_ENGINE_LOG_LEVEL"));
  return options;
}

std::string_view proxy_mode_text(ProxyMode mode) {
  switch (mode) {
    case ProxyMode::Rule:
      return "rule";
    case ProxyMode::Direct:
      return "direct";
    case ProxyMode::Global:
      return "global";
  }
  // Reached only when a ProxyMode holds a number outside its enumerators; such a value writes
  // "rule".
  return "rule";
}

std::string_view run_mode_text(RunMode mode) {
  switch (mode) {
    case RunMode::RedirHost:
      return "redir-host";
    case RunMode::FakeIp:
      return "fake-ip";
    case RunMode::RedirHostTun:
      return "redir-host-tun";
    case RunMode::FakeIpTun:
      return "fake-ip-tun";
    case RunMode::RedirHostMix:
      return "redir-host-mix";
    case RunMode::FakeIpMix:
      return "fake-ip-mix";
  }
  return "redir-host";
}

std::string_view warp_mode_text(WarpMode mode) {
  switch (mode) {
    case WarpMode::WarpOverProxy:
      return "warp_over_proxy";
    case WarpMode::ProxyOverWarp:
      return "proxy_over_warp";
    case WarpMode::WarpInWarp:
      return "warp_in_warp";
  }
  return "warp_over_proxy";
}

ProxyMode proxy_mode_from_text(std::string_view text) {
  // The text is lower-cased but not trimmed, so " direct" falls through to Rule.
  const std::string lowered = unicode::to_lowercase(text);
  if (lowered == "direct") return ProxyMode::Direct;
  if (lowered == "global") return ProxyMode::Global;
  return ProxyMode::Rule;
}

WarpMode warp_mode_from_text(std::string_view text) {
  // The comparison is exact and case-sensitive: "Proxy_Over_Warp" gives WarpOverProxy.
  if (text == "proxy_over_warp") return WarpMode::ProxyOverWarp;
  if (text == "warp_in_warp") return WarpMode::WarpInWarp;
  return WarpMode::WarpOverProxy;
}

std::string_view engine_log_level_text(EngineLogLevel level) {
  switch (level) {
    case EngineLogLevel::Debug:
      return "debug";
    case EngineLogLevel::Info:
      return "info";
    // Covers Warning, Error and Silent, and any number outside the enumerators.
    default:
      return "warning";
  }
}

std::optional<RunMode> parse_run_mode(std::string_view text) {
  // Example: "  Fake_IP " trims and lowers to "fake_ip", which gives FakeIp. "fakeiptun" is not in
  // the table, so the result is nullopt.
  const std::string key = unicode::to_lowercase(unicode::trim(text));
  struct Form {
    std::string_view text;
    RunMode mode;
  };
  // A linear scan of distinct texts, so at most one row can match and the order does not matter.
  static constexpr Form kForms[] = {
      {"redir-host", RunMode::RedirHost},
      {"redir_host", RunMode::RedirHost},
      {"redirhost", RunMode::RedirHost},
      {"fake-ip", RunMode::FakeIp},
      {"fake_ip", RunMode::FakeIp},
      {"fakeip", RunMode::FakeIp},
      {"redir-host-tun", RunMode::RedirHostTun},
      {"redir_host_tun", RunMode::RedirHostTun},
      {"fake-ip-tun", RunMode::FakeIpTun},
      {"fake_ip_tun", RunMode::FakeIpTun},
      {"redir-host-mix", RunMode::RedirHostMix},
      {"redir_host_mix", RunMode::RedirHostMix},
      {"fake-ip-mix", RunMode::FakeIpMix},
      {"fake_ip_mix", RunMode::FakeIpMix},
  };
  for (const Form& form : kForms) {
    if (form.text == key) return form.mode;
  }
  return std::nullopt;
}

EngineLogLevel engine_log_level_from_env(const char* value) {
  // A null pointer is checked before any string_view is built from it. A non-UTF-8 value is
  // treated like an unset variable.
  if (value == nullptr || !json::is_utf8(value)) return EngineLogLevel::Warning;
  const std::string_view text = value;
  // Only lower-case spellings match: "DEBUG" gives Warning.
  if (text == "trace" || text == "debug") return EngineLogLevel::Debug;
  if (text == "info") return EngineLogLevel::Info;
  if (text == "error") return EngineLogLevel::Error;
  if (text == "silent") return EngineLogLevel::Silent;
  return EngineLogLevel::Warning;
}

std::uint16_t effective_mixed_port(const GenerateOptions& options) {
  // The record's own default is 7893. The 2080 applies only when a caller clears the field to
  // nullopt.
  return options.mixed_port.value_or(2080);
}

std::uint16_t effective_api_port(const GenerateOptions& options) {
  return options.api_port.value_or(9091);
}

bool tun_enabled(const GenerateOptions& options) {
  // tun_pref turns TUN on whatever the run mode is. Otherwise an absent run mode means no TUN.
  if (options.tun_pref) return true;
  if (!options.run_mode) return false;
  switch (*options.run_mode) {
    case RunMode::RedirHostTun:
    case RunMode::FakeIpTun:
    case RunMode::RedirHostMix:
    case RunMode::FakeIpMix:
      return true;
    // RedirHost and FakeIp do not capture through TUN.
    default:
      return false;
  }
}

WarpMode effective_warp_mode(const GenerateOptions& options) {
  return options.warp_mode.value_or(WarpMode::WarpOverProxy);
}

std::string ConfigError::text() const {
  switch (kind) {
    case Kind::Generation:
      return fmt::format("Generation error: {}", message);
    case Kind::Validation:
      return fmt::format("Validation error: {}", message);
    case Kind::Serialization:
      return fmt::format("Serialization error: {}", message);
  }
  // For a kind outside the enumerators the message is returned without a prefix.
  return message;
}

}  // namespace quelt::config
