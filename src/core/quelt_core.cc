#include "core/quelt_core.h"

#include <filesystem>

#include "core/data_root.h"
#include "core/groups/group_state.h"
#include "core/health/core_health.h"
#include "core/panel_telemetry_adapter.h"
#include "core/pre_proxy_manager_seam.h"
#include "platform/fs.h"

namespace quelt {

std::expected<std::shared_ptr<QueltCore>, engine::EngineError> QueltCore::build(
    std::string data_dir, engine::EngineType engine_type, CoreOptions options) {
  auto core = std::make_shared<QueltCore>(PassKey{}, std::move(data_dir), std::move(options));
  auto manager = engine::EngineManager::create(core->engine_context_, engine_type);
  if (!manager) return std::unexpected(std::move(manager.error()));
  core->engine_manager_ = std::move(*manager);
  auto pre_proxy =
      resilience::PreProxyManager::create(core->engine_context_, core->options_.pre_proxy_manager);
  if (!pre_proxy) return std::unexpected(std::move(pre_proxy.error()));
  core->pre_proxy_manager_ = std::move(*pre_proxy);
  core->pre_proxy_seam_ = core->options_.pre_proxy
                              ? core->options_.pre_proxy
                              : std::make_shared<PreProxyManagerSeam>(*core->pre_proxy_manager_);
  return core;
}

namespace {

CoreOptions with_default_seams(CoreOptions options) {
  if (!options.group_state) options.group_state = std::make_shared<CoreGroupState>();
  if (!options.health) options.health = std::make_shared<CoreHealth>();
  return options;
}

}  // namespace

QueltCore::QueltCore(PassKey, std::string data_dir, CoreOptions options)
    : endpoint_clock(options.engine_clocks.monotonic_now),
      options_(with_default_seams(std::move(options))),
      runtime_(std::make_unique<runtime::Runtime>(options_.runtime)),
      geo_(options_.geo),
      engine_context_(std::make_shared<const engine::EngineContext>(engine::EngineContext{
          .runtime = *runtime_,
          .geo = geo_,
          .tools = options_.engine_tools,
          .timings = options_.engine_timings,
          .clocks = options_.engine_clocks,
          .notice = options_.engine_notice})),
      data_dir_(std::move(data_dir)) {}

QueltCore::~QueltCore() {
  // Tasks may still use the engine manager and the cells: stop them before
  // anything they touch is released.
  runtime_->shutdown(options_.runtime.shutdown_grace);
  // The adapter borrows the telemetry slot, which may go with the core.
  if (panel_telemetry_ && panel::panel_telemetry() == panel_telemetry_) {
    panel::set_panel_telemetry(nullptr);
  }
}

void QueltCore::install_panel_telemetry() {
  panel_telemetry_ = make_panel_telemetry_adapter(telemetry());
  panel::set_panel_telemetry(panel_telemetry_);
}

CoreHandle current_core(CoreStatics& statics) {
  // Taken plainly: a poisoned slot yields no core rather than a log line.
  auto slot = statics.core_slot.lock_plain();
  if (statics.core_slot.poisoned()) return nullptr;
  return slot->lock();
}

void release_core(CoreHandle& core) { core.reset(); }

std::string engines_dir(std::string_view data_dir) {
  const std::filesystem::path dir = std::filesystem::path(resolve_data_root(data_dir)) / "engines";
  // A directory that cannot be made shows up as the engine's own failure
  // when something is put there.
  (void)fs::create_private_dirs(dir);
  return dir.string();
}

CoreError core_internal_error(std::string_view code, const engine::EngineError& error) {
  return CoreError::internal(code, engine::to_string(error));
}

}  // namespace quelt
