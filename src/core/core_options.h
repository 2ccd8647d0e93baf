#pragma once
// What a core takes from the process around it, given once to
// create_quelt_core and kept, unchanged, for the core's life. Every field
// has the program's own default: the process's statics, telemetry slot,
// crash circuit, logger and tools, the real pauses and budgets, seams that
// do nothing. Tests replace what they need (fresh statics, a recording
// telemetry guard, shrunk budgets, recording seams).

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <memory>
#include <optional>

#include "core/core_statics.h"
#include "core/engine_binary_search.h"
#include "core/lifecycle/engine_start_timings.h"
#include "core/groups/remote_rule_timings.h"
#include "core/group_state_seam.h"
#include "core/groups/group_timings.h"
#include "core/guard/guard_options.h"
#include "core/health_seam.h"
#include "core/pre_proxy_seam.h"
#include "core/standby/standby_options.h"
#include "core/lifecycle/warp_tunnel_probe.h"
#include "engine/crash_circuit.h"
#include "engine/engine_context.h"
#include "engine/engine_type.h"
#include "exits/warp_register.h"
#include "geodata/geo_download.h"
#include "log/logger_setup.h"
#include "log/telemetry.h"
#include "platform/runtime.h"
#include "resilience/pre_proxy_manager.h"

namespace quelt {

struct CoreOptions {
  // Borrowed; must outlive the core.
  CoreStatics* statics = &process_core_statics();
  // Borrowed; must outlive the core. The front end fills the process's slot
  // before it creates the core.
  TelemetryGuard* telemetry = &TELEMETRY_GUARD;
  // Borrowed; must outlive the core. Consulted before every engine start.
  engine::CrashCircuit* crash_circuit = &engine::process_crash_circuit();

  // The seams to the later subsystems; null: the default (for group_state
  // the core's own proxy-group state; for pre_proxy the core's own
  // pre-proxy manager; for health the core's own notices and markers).
  std::shared_ptr<PreProxySeam> pre_proxy{};
  std::shared_ptr<GroupStateSeam> group_state{};
  std::shared_ptr<HealthSeam> health{};

  // Sets up the process's logging; tests record the configuration instead.
  std::function<void(const LoggerConfig&)> init_logger = &init_logger_with_config;

  // The engine manager's pauses, tools and clocks.
  engine::EngineTimings engine_timings{};
  engine::EngineTools engine_tools = engine::EngineTools::from_system_dirs();
  engine::EngineClocks engine_clocks{};
  // Shows the user what a long engine start is doing (a retry and why);
  // the front end prints it. Empty: nothing is shown.
  std::function<void(const std::string&)> engine_notice{};
  // The process's geodata ensurer, lent to every engine manager of the core.
  geodata::GeoEnsureOptions geo{};
  runtime::Runtime::Options runtime{};

  // The pre-proxy manager's default standalone port and waits.
  resilience::PreProxyOptions pre_proxy_manager{};
  // The engine start's pauses and budgets.
  EngineStartTimings engine_start_timings{};
  // The whole-request limit of a hot reload's configuration upload.
  std::chrono::milliseconds hot_reload_timeout{15000};
  // The proxy-group list's burst window, and the requests and budget of the
  // group selection replay.
  ProxyGroupTimings proxy_groups{};
  // The whole main-subscription download, over every candidate URL.
  std::chrono::milliseconds subscription_budget{std::chrono::seconds(40)};
  // One extra subscription source's download, everything included.
  std::chrono::milliseconds extra_source_deadline{std::chrono::seconds(12)};
  // One request for the panel's node rate table.
  std::chrono::milliseconds node_rates_budget{std::chrono::seconds(5)};
  // The WARP device registration of the WireGuard exit refresh.
  exits::WarpRegisterOptions warp_register{};
  // The standby test engine's idle watchdog and port search.
  StandbyOptions standby{};
  // Where a standby engine's binary is looked for when the session names
  // none (engine_binary_search.h).
  EngineBinarySearch engine_search = EngineBinarySearch::of_this_program();
  // The WireGuard exit's tunnel probe after a start.
  WarpProbeOptions warp_probe{};
  // The remote rule refresh's freshness window, budget and download limits;
  // its clocks are engine_clocks'.
  RemoteRuleTimings remote_rules{};
  // The device guard's clock, pauses, public IP services and fingerprint
  // files.
  GuardOptions guard{};
  // The engine kind the delay tests see; none: the engine manager's own.
  // Lets tests take the paths of kinds this build does not include.
  std::optional<engine::EngineType> delay_test_engine_type{};
  // The effective user id of the engine's spawn options.
  std::function<uid_t()> effective_uid = &::geteuid;
};

}  // namespace quelt
