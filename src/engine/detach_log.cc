#include "engine/detach_log.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine_spawn.h"
#include "platform/ascii_text.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::engine {
namespace {

constexpr std::string_view kTarget = "proxy_engine::adapter_common";

// Far above what the watchdog lets the file reach; a bigger file is not read.
constexpr std::size_t kDetachLogReadCap = 256 * 1024 * 1024;

// $1 is the engine's PID, $2 the detach log. The loop ends by itself once
// the engine is gone; a symlink put in the log's place is never truncated.
// An engine that has exited but is not reaped yet (its parent gone, and
// the machine's first process reaping late or never, as in a container
// whose first process is no init) still answers signal 0: its state in
// /proc/PID/stat, Z (or X), says it is gone. The state follows the last
// ')', as the process's name before it may hold spaces and ')' (and even a
// line break: the last line holds it). The shell's own read keeps each
// poll to the loop's one command, wc, for as long as the engine runs.
constexpr std::string_view kWatchdogScript =
    "(while kill -0 \"$1\" 2>/dev/null; do "
    "S=; while IFS= read -r L; do S=$L; done < \"/proc/$1/stat\"; "
    "case \"${S##*[)]}\" in \" Z \"*|\" X \"*) break ;; esac; "
    "SZ=$(wc -c < \"$2\" 2>/dev/null || echo 0); "
    "[ $((SZ)) -gt 16777216 ] && [ ! -L \"$2\" ] && : > \"$2\"; "
    "sleep 2; done) >/dev/null 2>&1 &";
static_assert(kRawEngineLogCap == 16777216, "the watchdog script carries the cap literally");

process::Stdio null_output(std::string_view engine) {
  log::warn(kTarget,
            fmt::format("[{}] detach 日志无法落盘,退回 /dev/null(启动失败原因将无处可查)", engine));
  return process::Stdio::null();
}

}  // namespace

bool detach_mode_enabled() {
  const char* value = std::getenv("QUELT_DETACH");
  return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::filesystem::path> detach_log_path(std::string_view data_dir,
                                                     std::string_view engine) {
  if (unicode::trim(data_dir).empty()) return std::nullopt;
  std::size_t end = data_dir.find_last_not_of("/\\");
  std::string_view dir =
      end == std::string_view::npos ? std::string_view() : data_dir.substr(0, end + 1);
  return std::filesystem::path(fmt::format("{}/{}-stdio.log", dir, engine));
}

bool remove_old_detach_log(const std::filesystem::path& path, std::string_view engine) {
  fs::Result<void> removed = fs::remove_file(path);
  if (removed) return true;
  log::warn(kTarget, "[adapter] 删除旧 detach 日志失败",
            {{"engine", engine}, {"path", path.native()}, {"err", removed.error().message()}});
  return false;
}

process::Stdio open_detach_log(std::string_view data_dir, std::string_view engine) {
  std::optional<std::filesystem::path> path = detach_log_path(data_dir, engine);
  if (!path) return null_output(engine);
  if (!remove_old_detach_log(*path, engine)) {
    log::warn(kTarget, "[adapter] detach 日志未能重建,本轮续写旧文件",
              {{"engine", engine}, {"path", path->native()}});
  }
  // Neither this open nor the child's at spawn follows a symlink: the
  // engine's output never lands in a file someone else chose.
  fs::Result<fs::UniqueFd> opened = fs::open_for_append(*path, 0600, fs::FollowSymlinks::No);
  if (!opened) {
    log::warn(kTarget, "[adapter] 打开 detach 日志失败",
              {{"engine", engine}, {"path", path->native()}, {"err", opened.error().message()}});
    return null_output(engine);
  }
  log::info(kTarget, fmt::format("[{}] detach stdio → {}", engine, path->native()));
  return process::Stdio::append_to(*path);
}

std::uint64_t detach_log_line_count(std::string_view data_dir) {
  constexpr std::string_view kEngine = "mihomo";
  if (!detach_mode_enabled()) return 0;
  std::optional<std::filesystem::path> path = detach_log_path(data_dir, kEngine);
  if (!path) return 0;
  if (remove_old_detach_log(*path, kEngine)) return 0;
  std::expected<std::string, std::string> text = read_detach_log(*path);
  if (text) return detach_log_lines(*text).size();
  log::warn(kTarget, "[adapter] 读取残留 detach 日志失败,游标归零",
            {{"engine", kEngine}, {"path", path->native()}, {"err", text.error()}});
  return 0;
}

std::expected<std::string, std::string> read_detach_log(const std::filesystem::path& path) {
  fs::Result<std::string> text = fs::read_file(path, kDetachLogReadCap);
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

std::vector<std::string_view> detach_log_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  }
  return lines;
}

std::uint32_t start_detach_log_watchdog(const process::Child& child, const EngineSpawnSpec& spec,
                                        const EngineTools& tools) {
  if (child.pid() <= 0) return 0;
  const auto pid = static_cast<std::uint32_t>(child.pid());
  if (!spec.detach) return pid;
  std::optional<std::filesystem::path> path = detach_log_path(spec.data_dir, spec.engine);
  if (!path) return pid;

  const std::vector<std::string> args = {"-c", std::string(kWatchdogScript), "_",
                                         std::to_string(pid), path->native()};
  process::SpawnOptions options{.stdin_mode = process::Stdio::null(),
                                .stdout_mode = process::Stdio::null(),
                                .stderr_mode = process::Stdio::null(),
                                .session = process::Session::New};
  process::Result<process::Output> ran = tools.run(tools.sh, args, options);
  if (!ran) {
    log::warn(kTarget, "[adapter] detach 日志看门狗启动失败，上限失效",
              {{"pid", pid}, {"err", ran.error().message()}});
  } else if (ran->status.success()) {
    log::info(kTarget, "[adapter] detach 日志截断看门狗已起",
              {{"pid", pid}, {"path", path->native()}});
  } else {
    std::vector<log::Field> fields = {{"pid", pid}};
    if (std::optional<int> code = ran->status.code()) fields.emplace_back("code", *code);
    log::warn(kTarget, "[adapter] detach 日志看门狗退出异常", std::move(fields));
  }
  return pid;
}

std::optional<std::string> find_bind_failure_line(std::span<const std::string> lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string lower = unicode::to_lowercase(*it);
    if (lower.find("address already in use") != std::string::npos ||
        lower.find("地址已在使用") != std::string::npos) {
      return *it;
    }
  }
  return std::nullopt;
}

std::vector<std::uint16_t> ports_named_in_line(std::string_view line,
                                               std::span<const std::uint16_t> ports) {
  std::vector<std::uint16_t> named;
  for (std::uint16_t port : ports) {
    if (port == 0) continue;
    const std::string mark = fmt::format(":{}", port);
    for (std::size_t at = line.find(mark); at != std::string_view::npos;
         at = line.find(mark, at + 1)) {
      const std::size_t after = at + mark.size();
      if (after == line.size() || !ascii::is_digit(line[after])) {
        named.push_back(port);
        break;
      }
    }
  }
  return named;
}

}  // namespace quelt::engine
