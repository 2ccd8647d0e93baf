#pragma once
// QueltCore: the one state object of the core facade. Every core operation
// takes a handle (or a reference) to it and keeps its state in its named
// cells: small values behind a lock, each taken through lock_recover under
// the cell's own name (the member's name). The core owns the asynchronous
// runtime, the process's geodata ensurer, the engine manager behind a
// read-write lock, and the seams to the later subsystems.
//
// One core normally exists per process, made by create_quelt_core
// (core/core_creation.h), held by the front end through a strong handle and
// registered in the core slot as a weak reference, so that background
// threads and hooks reach it through current_core() without keeping it
// alive. Tasks on the runtime never hold a strong handle.
//
// Lifetime: when the last strong handle goes, the runtime is shut down
// first (its tasks stop), then the members are released.
//
// Cells marked "never written" keep their initial value in this program;
// their readers rely on it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core_options.h"
#include "core/core_statics.h"
#include "core/engine_session.h"
#include "core/groups/proxy_groups_cache.h"
#include "core/health/node_fault_notice.h"
#include "core/health/speed_test_job.h"
#include "core/session/panel_user_info_cache.h"
#include "core/session/sspanel_settings.h"
#include "core/settings/api_endpoints.h"
#include "core/settings/clash_rules_source.h"
#include "core/settings/custom_header.h"
#include "core/settings/delay_test_settings.h"
#include "core/settings/extra_subscriptions_config.h"
#include "core/settings/oss_dns_settings.h"
#include "core/settings/user_subscription_policy.h"
#include "engine/engine_context.h"
#include "engine/engine_error.h"
#include "engine/engine_manager.h"
#include "engine/http_bridge.h"
#include "foundation/core_error.h"
#include "foundation/named_lock.h"
#include "foundation/user_agent.h"
#include "geodata/geo_download.h"
#include "panel/panel_telemetry.h"
#include "panel/sspanel_metron_config.h"
#include "platform/runtime.h"
#include "resilience/pre_proxy_manager.h"

namespace quelt {

// Access to the engine manager while holding its lock (shared for reading,
// exclusive for writing). Move-only; releasing it releases the lock.
template <class Lock>
class [[nodiscard]] EngineAccess {
 public:
  EngineAccess(Lock lock, engine::EngineManager& manager)
      : lock_(std::move(lock)), manager_(&manager) {}
  engine::EngineManager& operator*() const { return *manager_; }
  engine::EngineManager* operator->() const { return manager_; }

 private:
  Lock lock_;
  engine::EngineManager* manager_;
};

using EngineReadAccess = EngineAccess<std::shared_lock<std::shared_mutex>>;
using EngineWriteAccess = EngineAccess<std::unique_lock<std::shared_mutex>>;

class QueltCore {
  struct PassKey {};

 public:
  // Builds the runtime, the geodata ensurer, the engine manager for
  // `engine_type` and the pre-proxy manager, with every cell at its initial
  // value. Fails only when an engine manager cannot be created. Registers nothing and logs nothing
  // itself: create_quelt_core does that around it.
  [[nodiscard]] static std::expected<std::shared_ptr<QueltCore>, engine::EngineError> build(
      std::string data_dir, engine::EngineType engine_type, CoreOptions options);

  QueltCore(PassKey, std::string data_dir, CoreOptions options);
  ~QueltCore();
  QueltCore(const QueltCore&) = delete;
  QueltCore& operator=(const QueltCore&) = delete;

  runtime::Runtime& runtime() { return *runtime_; }
  // The data directory given at creation; empty switches the UI preferences
  // off. Constant.
  const std::string& data_dir() const { return data_dir_; }
  const CoreOptions& options() const { return options_; }
  CoreStatics& statics() const { return *options_.statics; }
  TelemetryGuard& telemetry() const { return *options_.telemetry; }
  // The core's monotonic clock (the engine clocks' one): burst windows and
  // the endpoint clock read it, so tests move time without sleeping.
  std::chrono::steady_clock::time_point monotonic_now() const {
    return options_.engine_clocks.monotonic_now();
  }
  // What the engine lifecycle calls of the pre-proxy: the options' seam
  // when given, else the door to pre_proxy_manager().
  PreProxySeam& pre_proxy() const { return *pre_proxy_seam_; }
  // The core's one pre-proxy manager; lives as long as the core.
  resilience::PreProxyManager& pre_proxy_manager() const { return *pre_proxy_manager_; }
  GroupStateSeam& group_state() const { return *options_.group_state; }
  HealthSeam& health() const { return *options_.health; }
  const std::shared_ptr<const engine::EngineContext>& engine_context() const {
    return engine_context_;
  }

  // Installs the panel telemetry adapter over telemetry() for the process;
  // the core removes it again when released, unless another replaced it.
  void install_panel_telemetry();

  // The engine manager for reading: every engine operation but the start.
  EngineReadAccess read_engine() {
    return EngineReadAccess(std::shared_lock(engine_lock_), *engine_manager_);
  }
  // The engine manager for reading when it is free at once; none while a
  // start or stop holds it (for steps an engine start itself runs).
  std::optional<EngineReadAccess> try_read_engine() {
    std::shared_lock lock(engine_lock_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return EngineReadAccess(std::move(lock), *engine_manager_);
  }
  // The engine manager for writing: only the engine start, from its
  // "acquire_write_lock" step to its end.
  EngineWriteAccess write_engine() {
    return EngineWriteAccess(std::unique_lock(engine_lock_), *engine_manager_);
  }

  // ---- cells, in release order ----
  // The last engine start and the user's engine preferences.
  Cell<EngineSession> session;
  // SSPanel panel settings, copied into every SSPanel client.
  panel::SSPanelConfigCell sspanel_config;
  // SSPanel subscription settings of the remote app settings.
  Cell<std::optional<SspanelSubscriptionConfig>> cached_sspanel_subscription;
  // The last known panel subscription link: {owner fingerprint, link}.
  Cell<std::optional<std::pair<std::string, std::string>>> known_panel_link;
  // Panel request-path encryption key and path prefix.
  Cell<std::string> middleware_key;
  Cell<std::string> middleware_path;
  // The running HTTP bridge, set by the engine start; taken out and stopped
  // by the engine stop. Null: none.
  Cell<std::shared_ptr<engine::HttpBridge>> http_bridge;
  // Device guard.
  Cell<std::string> compliance_platform;
  Cell<std::optional<std::string>> app_manage_result;
  // JSON object of the panel user info; "{}" until known.
  Cell<std::string> cached_user_info{std::string("{}")};
  Cell<ApiEndpointState> api_endpoints;
  // The clock of the endpoint failure marks, on the core's monotonic clock.
  EndpointClock endpoint_clock;
  // Never written: the kind of source the app settings came from, empty.
  // Taken plainly (no lock name).
  Cell<std::string> config_source;
  // Domains of the device guard's heartbeat endpoints.
  Cell<std::vector<std::string>> heartbeat_domains;
  // Never written: the user DNS configuration JSON, absent.
  Cell<std::optional<std::string>> dns_config_json;
  // Never written: generator inputs at their initial values.
  Cell<bool> proxy_ipv6;
  Cell<std::string> run_mode;  // parsed as a run mode; empty: none
  Cell<std::optional<std::uint16_t>> redir_port;
  Cell<std::optional<std::uint16_t>> tproxy_port;
  Cell<std::optional<std::uint16_t>> dns_listen_port;
  Cell<std::optional<std::uint32_t>> engine_subprocess_gid;
  // Batch delay tests by job id ("st-" and a random UUID).
  Cell<std::map<std::string, SpeedTestJob>> speed_test_jobs;
  Cell<std::string> hardware_fingerprint;
  // app_id, app_version, custom_user_agent.
  AppIdentity identity;
  Cell<DelayTestSettings> cached_delay_test;
  Cell<std::optional<OssDnsSettings>> cached_oss_dns;
  Cell<std::vector<CustomHeader>> cached_custom_headers;
  Cell<std::string> cached_site_url;
  Cell<std::vector<ClashRulesSource>> cached_clash_rules;
  Cell<ExtraSubscriptionsConfig> cached_extra_subs;
  Cell<UserSubscriptionPolicy> cached_user_sub_cfg;
  // Local proxy port injected by a host shell; 0: none.
  Cell<std::uint16_t> external_proxy_port;
  Cell<bool> guest_mode;
  Cell<std::optional<ProxyGroupsBurstCache>> proxy_groups_burst_cache;
  Cell<std::optional<PanelUserInfoBurstCache>> panel_user_info_burst_cache;
  // Node name -> rate multiplier; none until loaded.
  Cell<std::optional<std::map<std::string, double>>> panel_server_rates;
  Cell<std::optional<std::chrono::steady_clock::time_point>> panel_rates_last_refresh;
  Cell<std::uint64_t> panel_rates_generation;
  Cell<bool> cached_show_node_rate{true};
  // JSON array of the node list last fetched.
  Cell<std::optional<std::string>> last_nodes_json;
  Cell<std::optional<NodeFaultNotice>> node_fault_notice;
  // Incremented (only) by the stop entry and the node-select marker, each
  // while holding node_switch_lock; only grows.
  std::atomic<std::uint64_t> stop_epoch{0};

 private:
  const CoreOptions options_;
  // Shut down first by the destructor; destroyed last, since the engine
  // manager and the bridges borrow it.
  const std::unique_ptr<runtime::Runtime> runtime_;
  geodata::GeoAssetEnsurer geo_;
  std::shared_ptr<const engine::EngineContext> engine_context_;
  // Guards the use of *engine_manager_ (not its pointer, set once in
  // build()). No poison marking.
  std::shared_mutex engine_lock_;
  std::unique_ptr<engine::EngineManager> engine_manager_;
  // Set once in build(); the seam borrows the manager.
  std::unique_ptr<resilience::PreProxyManager> pre_proxy_manager_;
  std::shared_ptr<PreProxySeam> pre_proxy_seam_;
  const std::string data_dir_;
  // The adapter this core installed; null when none.
  std::shared_ptr<panel::PanelTelemetry> panel_telemetry_;
};

// A strong handle to the core.
using CoreHandle = std::shared_ptr<QueltCore>;

// A new strong handle to the core registered in `statics`, or none when
// none was registered, the slot is poisoned, or every strong handle is gone.
[[nodiscard]] CoreHandle current_core(CoreStatics& statics = process_core_statics());

// Releases one strong handle (`core` is empty afterwards); the last one
// releases the core.
void release_core(CoreHandle& core);

// "{data root of data_dir}/engines", created (0700, with missing parents)
// when missing; a failure to create it is ignored. Never fails.
[[nodiscard]] std::string engines_dir(std::string_view data_dir);

// CoreError::internal with the engine error's display text as the detail.
[[nodiscard]] CoreError core_internal_error(std::string_view code,
                                            const engine::EngineError& error);

}  // namespace quelt
