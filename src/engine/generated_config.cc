/*
 * Removes a start's generated configuration and its encrypted sibling, logging failures instead of
 * returning them.
 */
#include "engine/generated_config.h"

#include <string>

#include "platform/fs.h"
#include "platform/log.h"

namespace quelt::engine {

namespace {

constexpr std::string_view kTarget = "proxy_engine::adapter_common";

void remove_one(std::string_view engine, const std::filesystem::path& path,
                std::string_view failure_message) {
  auto removed = fs::remove_file(path);
  if (removed) return;
  log::warn(kTarget, failure_message,
            {{"engine", engine}, {"path", path.string()}, {"err", removed.error().message()}});
}

}  // namespace

void remove_generated_config(std::string_view engine, const std::filesystem::path& config_path) {
  // The second removal runs even when the first failed, since each failure only logs.
  remove_one(engine, config_path, "[adapter] 删除配置失败");
  // The sibling name appends ".enc" to the whole path: "run/config.yaml" becomes
  // "run/config.yaml.enc".
  remove_one(engine, std::filesystem::path(config_path.string() + ".enc"),
             "[adapter] 删除加密配置失败");
}

}  // namespace quelt::engine
