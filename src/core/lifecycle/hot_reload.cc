#include "core/lifecycle/hot_reload.h"

#include <fmt/format.h>

#include <string>

#include "core/lifecycle/config_regeneration.h"
#include "core/quelt_core.h"
#include "engine/clash_api_client.h"
#include "engine/engine_type.h"
#include "foundation/panel_error_text.h"
#include "platform/json.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::helpers";
constexpr std::string_view kReloadPath = "/configs?force=true";
constexpr std::size_t kBodyHeadChars = 500;

}  // namespace

std::expected<bool, CoreError> send_hot_reload(std::uint16_t api_port, std::string_view document,
                                               std::chrono::milliseconds timeout) {
  const std::string body = json::dump(json::Value{{"payload", std::string(document)}});
  log::info(kTarget, fmt::format("[engine_hot_reload] PUT {} payload_len={}",
                                 engine::control_api_url(api_port, kReloadPath), document.size()));
  auto answer = engine::clash_api_client(timeout)->send(
      {.method = "PUT",
       .port = api_port,
       .path = std::string(kReloadPath),
       .json_body = body,
       .credentials = engine::Credentials::PortSecretAsInBody});
  if (!answer) {
    log::info(kTarget,
              fmt::format("[engine_hot_reload] Clash API 请求失败 (调用方按 Err fallback): {}",
                          answer.error().message));
    return std::unexpected(
        CoreError::internal("engine_api_request_failed", answer.error().message));
  }
  if (answer->status >= 200 && answer->status <= 299) {
    log::info(kTarget, "[engine_hot_reload] Clash API 热重载成功");
    return true;
  }
  const std::string status = http::status_text(answer->status);
  std::string body_head = take_chars(answer->body, kBodyHeadChars);
  log::info(kTarget, "[engine_hot_reload] Clash API 返回非 2xx (调用方按 Err fallback)",
            {{"status", status}, {"body_head", body_head}});
  return std::unexpected(
      CoreError::with_params("engine_reload_failed", {status, std::move(body_head)}));
}

std::expected<bool, CoreError> engine_hot_reload(QueltCore& core, bool tun) {
  if (core.statics().standby_state.lock_plain()->active) {
    log::info(kTarget, "[engine_hot_reload] 待机引擎不接热重载，快照已更新等正式连接生效",
              {{"tun_enabled", tun}});
    return false;
  }
  if (core.read_engine()->state().kind != engine::EngineState::Kind::Running) {
    log::info(kTarget, "[engine_hot_reload] 引擎未运行，跳过配置生成与热重载");
    return false;
  }
  if (const engine::EngineType type = core.read_engine()->engine_type();
      type != engine::EngineType::Mihomo) {
    log::info(kTarget,
              fmt::format("[engine_hot_reload] 引擎={} 无可用热重载端点，交由调用方重启生效",
                          engine::engine_type_debug(type)));
    return false;
  }
  auto document = regenerate_config(core, tun);
  if (!document) return std::unexpected(std::move(document.error()));
  const std::uint16_t api_port = lock_recover(core.session, "session")->api_port;
  return send_hot_reload(api_port, *document, core.options().hot_reload_timeout);
}

}  // namespace quelt
