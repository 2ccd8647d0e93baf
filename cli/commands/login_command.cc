#include "cli/commands/login_command.h"

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

#include "cli/cli_config.h"
#include "cli/commands/provider_address.h"
#include "cli/engine/standby_start.h"
#include "cli/failure_lines.h"
#include "cli/terminal/console_output.h"
#include "cli/terminal/text_prompt.h"
#include "core/session/panel_login.h"
#include "foundation/redact.h"
#include "platform/log.h"
#include "platform/url.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";

constexpr std::chrono::milliseconds kBeforeStandbyStart{300};

// The panel's host (and port) for the log line, never its user info: from
// the parsed URL, else the text after the first "//" up to the next "/",
// with anything up to an "@" dropped.
std::string panel_host_for_log(std::string_view panel_url) {
  if (auto parts = url::split_url(panel_url); parts && !parts->host.empty()) {
    return parts->port ? fmt::format("{}:{}", parts->host, *parts->port) : parts->host;
  }
  std::string_view host = panel_url;
  if (const std::size_t scheme_end = host.find("//"); scheme_end != std::string_view::npos) {
    host.remove_prefix(scheme_end + 2);
  }
  host = host.substr(0, host.find('/'));
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
    host.remove_prefix(at + 1);
  }
  return std::string(host);
}

struct Credentials {
  std::string email;
  std::string password;
};

// Both answers, or none when a prompt cannot run.
std::optional<Credentials> ask_credentials(const LoginOptions& options) {
  auto terminal = options.open_terminal();
  if (!terminal) return std::nullopt;
  auto email = prompt_text(*terminal, {.prompt = "邮箱"});
  if (!email) return std::nullopt;
  auto password = prompt_text(*terminal, {.prompt = "密码", .echo = AnswerEcho::Hidden});
  if (!password) return std::nullopt;
  return Credentials{std::move(*email), std::move(*password)};
}

std::expected<void, FileFailure> store_session(const std::string& data_dir,
                                               const AppSettings& settings,
                                               const std::string& session_json) {
  CliConfig config = CliConfig::load(data_dir);
  config.session_json = session_json;
  config.panel_url = settings.primary_api_url;
  config.panel_type = settings.panel_type;
  return config.save(data_dir);
}

// An engine of an earlier run would hold the ports and the old nodes.
// Fails as the standby start does (its reason already shown).
std::expected<void, CoreError> replace_engines_by_standby(QueltCore& core,
                                                          const std::string& data_dir,
                                                          const EngineStopOptions& options) {
  if (auto gone = stop_background_engine(data_dir, options); !gone) {
    log::warn(kTarget,
              fmt::format("[认证] 旧 standby 引擎未能清理: {}", gone.error().manual_kill_command));
  }
  options.sleep(kBeforeStandbyStart);
  return start_cli_standby_engine(core, data_dir, options);
}

void delay_test_after_login(QueltCore& core, const std::string& data_dir,
                            const AppSettings& settings, const LoginFollowUps& follow_ups) {
  const DelayTestSettings& delay = settings.delay_test;
  if (!delay.enabled || !delay.auto_test) {
    log::info(kTarget, fmt::format("[测速] 登录后自动测速被 OSS 短路: enabled={}, auto_test={}",
                                   delay.enabled, delay.auto_test));
    return;
  }
  log::info(kTarget, "[测速] 登录后自动测速开始");
  if (follow_ups.delay_test) follow_ups.delay_test(core, data_dir, settings);
}

}  // namespace

void cmd_login(QueltCore& core, const std::string& data_dir, const AppSettings& settings) {
  cmd_login(core, data_dir, settings, LoginOptions{});
}

void cmd_login(QueltCore& core, const std::string& data_dir, const AppSettings& settings,
               const LoginOptions& options) {
  log::info(kTarget, "[认证] 登录开始");
  print_out("\n登录\n\n");
  const std::string& panel_url = settings.primary_api_url;
  if (panel_url.empty()) {
    log::error(kTarget, "[认证] 登录失败: 未配置面板地址");
    print_err(provider_address_missing(settings) ? kNoProviderAddressLine
                                                 : "  ❌ 配置中未找到面板地址\n");
    return;
  }
  log::info(kTarget, fmt::format("[认证] 面板地址: {}, 类型={}", panel_host_for_log(panel_url),
                                 settings.panel_type));

  const auto credentials = ask_credentials(options);
  if (!credentials) return;
  const std::string masked = mask_email(credentials->email);
  log::info(kTarget, fmt::format("[认证] 正在登录: 邮箱={}", masked));
  print_out("\n  ⏳ 登录中...\n");

  auto session = panel_login(core, {.panel_url = panel_url,
                                    .panel_type = settings.panel_type,
                                    .email = credentials->email,
                                    .password = credentials->password});
  if (!session) {
    log::error(kTarget, fmt::format("[认证] 登录失败: 邮箱={}, 错误={}", masked,
                                    to_string(session.error())));
    print_err(core_failure_text("  ❌ ", "登录失败", session.error()));
    return;
  }
  log::info(kTarget, fmt::format("[认证] 登录API成功: 邮箱={}", masked));
  log::info(kTarget, "[认证] 保存会话信息");
  // The login is the stored session: one that could not be stored is gone
  // at the next menu, so nothing is announced or prepared for it.
  if (auto stored = store_session(data_dir, settings, *session); !stored) {
    log::error(kTarget, fmt::format("[认证] 会话保存失败，登录未保留: 邮箱={}, 错误={}", masked,
                                    stored.error().text()));
    print_err(fmt::format("  ❌ 登录信息保存失败，本次登录未保留: {}\n", stored.error().text()));
    return;
  }
  log::info(kTarget, fmt::format("[认证] 登录成功: 邮箱={}", masked));
  print_out("  ✅ 登录成功！\n");
  print_out("  正在拉取订阅...\n");

  if (options.follow_ups.fetch_nodes) {
    options.follow_ups.fetch_nodes(core, data_dir, settings, *session);
  }
  // An engine that could not start is not started again by the delay test:
  // the user has read why once.
  if (auto standby = replace_engines_by_standby(core, data_dir, options.engine); !standby) {
    log::info(kTarget, "[测速] 引擎启动失败，跳过登录后自动测速");
    return;
  }
  delay_test_after_login(core, data_dir, settings, options.follow_ups);
}

}  // namespace quelt::cli
