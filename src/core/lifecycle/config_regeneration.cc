/*
 * Rebuilds the engine's YAML configuration from the current session for a hot reload.
 * regenerate_config copies the node list and ports under one session lock, parses the nodes and
 * resolves the exits through resolve_exits. It then fills GenerateOptions from the pre-proxy, the
 * DNS helpers and the core's mode and port cells, and generates the document for the engine
 * manager's type. The running engine's control secret is carried over through
 * running_engine_secret.
 */
#include "core/lifecycle/config_regeneration.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "config/generator_inputs.h"
#include "core/lifecycle/campus_pass.h"
#include "core/lifecycle/custom_exit_choice.h"
#include "core/lifecycle/direct_domains.h"
#include "core/lifecycle/dns_inputs.h"
#include "core/lifecycle/engine_data_dir.h"
#include "core/lifecycle/engine_spawn_options.h"
#include "core/quelt_core.h"
#include "core/lifecycle/warp_refresh.h"
#include "engine/controller_secret.h"
#include "engine/engine_config.h"
#include "exits/json_error_log.h"
#include "exits/warp_store.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::helpers";

using config::WarpMode;

// What the regeneration copies from the session.
struct SessionInputs {
  // nodes_json through proxy_mode are copied in regenerate_config. custom_dns_url, block_ads and
  // allow_lan are filled later by resolve_exits.
  std::string nodes_json;
  std::uint16_t mixed_port = 0;
  std::uint16_t api_port = 0;
  std::uint8_t proxy_mode = 0;
  std::optional<std::string> custom_dns_url;
  std::optional<std::string> selected_node;
  bool block_ads = true;
  bool allow_lan = false;
};

// exit2 is set only in WarpInWarp mode; warp_mode stays WarpOverProxy when no custom exit is
// selected.
struct Exits {
  std::optional<exits::CustomExit> exit;
  std::optional<exits::CustomExit> exit2;
  WarpMode warp_mode = WarpMode::WarpOverProxy;
};

// Loads the custom exits if needed, then under one session lock takes the DNS, ads and LAN
// preferences and the selected exit. Without an exit it returns early. For WarpInWarp with a
// stored second account, it uses that account's node, replaced by refreshed credentials when the
// refresh returns some.
Exits resolve_exits(QueltCore& core, SessionInputs& inputs) {
  ensure_custom_exits_loaded(core);
  Exits exits;
  std::string warp_mode_text;
  {
    const auto session = lock_recover(core.session, "session");
    inputs.custom_dns_url = session->custom_dns_url;
    inputs.block_ads = session->block_ads;
    inputs.allow_lan = session->allow_lan;
    exits.exit = resolve_selected_custom_exit(*session);
    warp_mode_text = session->warp_mode;
  }
  if (!exits.exit) {
    log::debug(kTarget, "[QueltCore] WARP 未启用，跳过 warp_mode/exit2");
    return exits;
  }
  exits.warp_mode = config::warp_mode_from_text(warp_mode_text);
  if (exits.warp_mode == WarpMode::WarpInWarp) {
    if (auto stored = exits::load_warp2_config(core.data_dir())) {
      exits.exit2 = stored->to_node();
      log::info(kTarget, "[QueltCore] WarpInWarp regenerate: 刷新第二帐户凭证...");
      if (auto fresh = refresh_warp_credentials(core, WarpAccount::Second)) {
        exits.exit2 = std::move(fresh);
      }
    }
  }
  log::info(kTarget, fmt::format("[QueltCore] regenerate warp_mode={}, has_exit2={}",
                                 config::warp_mode_text(exits.warp_mode), exits.exit2.has_value()));
  return exits;
}

// The main engine serves the pre-proxy hop one port above the standalone
// listener.
std::optional<std::uint16_t> pre_proxy_port(QueltCore& core, bool has_nodes) {
  if (!has_nodes) return std::nullopt;
  const std::uint16_t standalone = core.pre_proxy().standalone_port();
  // Uses the standalone port plus one, except at the top of the range, where it keeps the port
  // instead of wrapping to 0: 7000 gives 7001, and 65535 stays 65535.
  return standalone == std::numeric_limits<std::uint16_t>::max()
             ? standalone
             : static_cast<std::uint16_t>(standalone + 1);
}

// The secret the running engine was started with; a document without it
// would open the control API to anyone.
std::optional<std::string> running_engine_secret(std::uint16_t api_port,
                                                 const std::string& data_dir) {
  // The in-memory secret for this port wins. Otherwise the stored secret is used only when it was
  // recorded for the same port; a failed or empty load gives none.
  if (auto secret = engine::controller_secret_for(api_port)) return secret;
  auto stored = engine::load_controller_secret(data_dir);
  if (stored && *stored && (*stored)->api_port == api_port) return std::move((*stored)->secret);
  return std::nullopt;
}

}  // namespace

std::expected<std::string, CoreError> regenerate_config(QueltCore& core, bool tun) {
  core.group_state().refresh_remote_rules(core);

  SessionInputs inputs;
  {
    auto session = core.session.lock_plain();
    // Unlike the other session reads here, a poisoned lock is an error rather than recovered.
    if (core.session.poisoned()) {
      return std::unexpected(CoreError::from_code("internal_lock_poisoned"));
    }
    // Written before the no-session check, so tun_enabled changes even when the call then fails
    // with engine_no_session.
    session->tun_enabled = tun;
    if (!session->nodes_json) return std::unexpected(CoreError::from_code("engine_no_session"));
    inputs.nodes_json = *session->nodes_json;
    inputs.mixed_port = session->mixed_port;
    inputs.api_port = session->api_port;
    inputs.proxy_mode = session->proxy_mode;
  }
  auto nodes = node::parse_node_list_json(inputs.nodes_json);
  if (!nodes) {
    return std::unexpected(CoreError::internal("internal_serialize_failed",
                                               exits::loggable_json_error(nodes.error())));
  }
  Exits exits = resolve_exits(core, inputs);

  config::GenerateOptions options = config::GenerateOptions::defaults();
  options.pre_proxy_nodes = core.pre_proxy().integration_nodes();
  // A pre-proxy port is set only when the pre-proxy has integration nodes.
  options.pre_proxy_port = pre_proxy_port(core, !options.pre_proxy_nodes.empty());
  run_campus_pass(core, *nodes);

  const EngineReadAccess manager = core.read_engine();
  const engine::EngineType type = manager->engine_type();
  options.direct_domains = add_panel_domain_to_direct_domains(core);
  options.dns_url = allowed_custom_dns_url(core, inputs.custom_dns_url);
  options.dns_config_json = inject_dns_settings(core, options.dns_url.has_value());
  // The selected node is read under a fresh session lock, so a choice made after the first copy is
  // used.
  options.selected_node = lock_recover(core.session, "session")->selected_node;
  const std::string data_dir = engine_data_dir(core, type);
  options.data_dir = data_dir;
  options.proxy_ipv6 = *lock_recover(core.proxy_ipv6, "proxy_ipv6");
  options.run_mode = config::parse_run_mode(*lock_recover(core.run_mode, "run_mode"));
  options.redir_port = *lock_recover(core.redir_port, "redir_port");
  options.tproxy_port = *lock_recover(core.tproxy_port, "tproxy_port");
  options.dns_listen_port = *lock_recover(core.dns_listen_port, "dns_listen_port");
  // A selected exit that is not enabled is dropped, while exit2 and warp_mode pass on as resolved.
  options.custom_exit = exits.exit && exits.exit->enabled ? exits.exit : std::nullopt;
  options.custom_exit2 = std::move(exits.exit2);
  options.warp_mode = exits.warp_mode;
  options.mixed_port = inputs.mixed_port;
  options.api_port = inputs.api_port;
  options.allow_lan = inputs.allow_lan;
  options.block_ads = inputs.block_ads;
  options.tun_pref = tun;
  // Proxy modes above 2 fall back to 0: mode 1 stays 1, and mode 7 becomes 0.
  options.mode = static_cast<config::ProxyMode>(inputs.proxy_mode <= 2 ? inputs.proxy_mode : 0);
  options.secret = running_engine_secret(inputs.api_port, data_dir);
  engine_spawn_options(core, options, type);

  auto document = engine::generate_config_for_type(type, *nodes, options);
  if (!document)
    return std::unexpected(core_internal_error("config_generate_failed", document.error()));
  return std::move(*document);
}

}  // namespace quelt
