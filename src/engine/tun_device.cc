/*
 * Makes sure the TUN device node exists before a root engine launches, trying one repair after
 * another and only logging what happened. ensure_tun_device returns at once when the node is
 * present. Otherwise load_tun_module runs modprobe, and the node is polled up to kTunDevicePolls
 * times, timings.tun_device_poll apart. Only if it is still missing does make_node create the
 * parent directories, run mknod and set the mode. Both tools run with stdin from the null device.
 */
#include "engine/tun_device.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include "engine/log_forms.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/unicode.h"

namespace quelt::engine {
namespace {

constexpr std::string_view kTarget = "proxy_engine::mihomo";
constexpr mode_t kDeviceMode = 0600;

bool node_exists(const std::filesystem::path& node) { return fs::exists(node); }

std::string stderr_text(const process::Output& output) {
  return std::string(unicode::trim(unicode::from_utf8_lossy(output.err)));
}

process::SpawnOptions quiet() { return {.stdin_mode = process::Stdio::null()}; }

// A failed or nonzero modprobe is logged only at info level, because the mknod fallback still
// follows.
void load_tun_module(const EngineContext& context, std::string_view engine) {
  const std::vector<std::string> args = {"tun"};
  auto ran = context.tools.run(context.tools.modprobe, args, quiet());
  if (!ran) {
    log::info(kTarget, fmt::format("[{}] modprobe 调用失败(将走 mknod 兜底): {}", engine,
                                   ran.error().message()));
  } else if (!ran->status.success()) {
    log::info(kTarget, fmt::format("[{}] modprobe tun 退出码 {}: {}", engine,
                                   optional_debug(ran->status.code()), stderr_text(*ran)));
  } else {
    log::info(kTarget, fmt::format("[{}] modprobe tun 成功", engine));
  }
}

void make_node(const EngineContext& context, std::string_view engine) {
  const std::filesystem::path& node = context.tun.device;
  log::info(kTarget,
            fmt::format("[{}] modprobe 后节点仍缺,尝试 mknod {} c 10 200", engine, node.string()));
  std::error_code ignored;
  // Errors while creating the parent directories are ignored; if the parent is still missing,
  // mknod fails next and that failure is logged.
  std::filesystem::create_directories(node.parent_path(), ignored);
  const std::vector<std::string> args = {node.native(), "c", "10", "200"};
  auto ran = context.tools.run(context.tools.mknod, args, quiet());
  if (!ran) {
    log::error(kTarget, fmt::format("[{}] mknod 调用失败: {}", engine, ran.error().message()));
    return;
  }
  if (!ran->status.success()) {
    log::error(kTarget, fmt::format("[{}] mknod 失败 stderr={}; 内核可能未编译 tun 模块,"
                                    "请改用 fake-ip/混合/标准兼容模式",
                                    engine, stderr_text(*ran)));
    return;
  }
  (void)::chmod(node.c_str(), kDeviceMode);
  log::info(kTarget, fmt::format("[{}] mknod {} 成功", engine, node.string()));
}

}  // namespace

void ensure_tun_device(const EngineContext& context, std::string_view engine) {
  const std::filesystem::path& node = context.tun.device;
  if (node_exists(node)) return;
  log::info(kTarget, fmt::format("[{}] {} 缺失,尝试自救", engine, node.string()));
  load_tun_module(context, engine);
  for (int poll = 0; poll < kTunDevicePolls; ++poll) {
    if (node_exists(node)) return;
    runtime::sleep_for(context.timings.tun_device_poll);
  }
  // This check catches a node that appeared during the last sleep, so mknod runs only when the
  // node is still absent.
  if (!node_exists(node)) make_node(context, engine);
}

}  // namespace quelt::engine
