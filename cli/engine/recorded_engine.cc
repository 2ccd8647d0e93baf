/*
 * Points the core at an engine left running: a nonzero recorded port becomes the control-port
 * hint, then that engine kind's secret is loaded.
 */
#include "cli/engine/recorded_engine.h"

#include <fmt/format.h>

#include "core/engine_entries.h"
#include "engine/api_port_hint.h"
#include "engine/controller_secret.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli";

}  // namespace

void reach_recorded_engine(const std::string& data_dir, node::EngineType kind,
                           std::uint16_t api_port) {
  if (api_port == 0) return;
  engine::set_api_port_hint(api_port);
  const auto loaded = engine::load_controller_secret(engine_data_dir(data_dir, kind));
  // A failed load is only logged, and the hint stays set.
  if (!loaded) {
    log::warn(kTarget,
              fmt::format("[引擎] 控制接口密钥读取失败: {}", engine::to_string(loaded.error())));
  }
}

}  // namespace quelt::cli
