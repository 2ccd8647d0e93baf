/*
 * Clears what still holds an engine's ports before a start, and trims the engines' raw log files.
 * busy_ports asks port_probe about each port. kill_stale_engines sends SIGKILL through
 * signal_folder_engines only when some port is busy, then waits for release and probes again. When
 * ports stay busy, it names their holders through lsof_listener_pids, which parses lsof's terse
 * PID output. cleanup_oversized_engine_logs stands apart: it unlinks the tun and stdio logs of the
 * three listed engine names that exceed kRawEngineLogCap.
 */
#include "engine/stale_engines.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <csignal>
#include <system_error>
#include <utility>

#include "engine/detach_log.h"
#include "engine/folder_engines.h"
#include "engine/port_search.h"
#include "platform/ascii_text.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "platform/unicode.h"

namespace quelt::engine {
namespace {

constexpr std::string_view kTarget = "proxy_engine::adapter_common";

constexpr std::string_view kEngineNames[] = {"mihomo", "sing-box", "xray"};

// "123" or "+123" as an unsigned 32-bit number; nothing else.
std::optional<std::uint32_t> parse_pid(std::string_view piece) {
  // A leading plus is dropped, since from_chars alone rejects it; e.g. "+123" gives 123, while
  // "++1", "-5" and "12a" give none.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty() || !ascii::is_digit(piece.front())) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The whole piece must be consumed, and values past 32 bits such as 4294967296 fail as out of
  // range.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// Pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Bytes that do not decode are stepped over one at a time and never split a piece.
    auto ch = unicode::decode_utf8_at(text, pos);
    std::size_t len = ch ? ch->len : 1;
    if (ch && unicode::is_whitespace(ch->cp)) {
      if (pos > start) pieces.push_back(text.substr(start, pos - start));
      // start skips the whole multi-byte separator, e.g. all three bytes of U+3000.
      start = pos + len;
    }
    pos += len;
  }
  // A last piece with no separator after it is kept; empty text gives no pieces.
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

// "[9091, 2080]"
std::string port_list_text(std::span<const std::uint16_t> ports) {
  return fmt::format("[{}]", fmt::join(ports, ", "));
}

}  // namespace

std::optional<std::string> lsof_listen_output(std::uint16_t port, const EngineTools& tools) {
  // -t prints only PIDs, and -sTCP:LISTEN with -i tcp:PORT limits lsof to listening TCP sockets on
  // that port.
  const std::vector<std::string> args = {"-sTCP:LISTEN", "-ti", fmt::format("tcp:{}", port)};
  process::Result<process::Output> ran =
      tools.run(tools.lsof, args, {.stdin_mode = process::Stdio::null()});
  if (!ran) return std::nullopt;
  return std::move(ran->out);
}

std::optional<std::vector<std::uint32_t>> lsof_listener_pids(std::uint16_t port,
                                                             const EngineTools& tools) {
  std::optional<std::string> out = lsof_listen_output(port, tools);
  if (!out) return std::nullopt;
  // Invalid bytes are replaced before splitting, and pieces that are not plain PIDs are dropped
  // silently.
  std::string text = unicode::from_utf8_lossy(*out);
  std::vector<std::uint32_t> pids;
  for (std::string_view piece : split_whitespace(text)) {
    if (auto pid = parse_pid(piece)) pids.push_back(*pid);
  }
  return pids;
}

std::vector<std::uint16_t> busy_ports(std::span<const std::uint16_t> ports,
                                      const EngineTools& tools) {
  std::vector<std::uint16_t> busy;
  for (std::uint16_t port : ports) {
    if (port_probe(port, tools)) busy.push_back(port);
  }
  return busy;
}

void wait_ports_released(std::string_view engine, std::span<const std::uint16_t> ports,
                         const EngineTools& tools, const EngineTimings& timings) {
  // After kPortReleaseProbes attempts it returns quietly even if ports stay busy;
  // kill_stale_engines probes again afterwards.
  for (int attempt = 0; attempt < kPortReleaseProbes; ++attempt) {
    std::vector<std::uint16_t> busy = busy_ports(ports, tools);
    if (busy.empty()) {
      // Logged only when waiting happened, as attempts times the poll interval; e.g. 3 attempts at
      // 100 ms report 300ms.
      if (attempt > 0) {
        auto waited = timings.port_release_poll.count() * attempt;
        log::info(kTarget, fmt::format("[{}] 所有端口已释放 (等待了 {}ms)", engine, waited));
      }
      return;
    }
    // The warning is logged once, on the first busy probe.
    if (attempt == 0) {
      log::warn(kTarget, fmt::format("[{}] 端口仍被占用，等待释放", engine),
                {{"ports", port_list_text(busy)}});
    }
    runtime::sleep_for(timings.port_release_poll);
  }
}

std::expected<void, EngineError> kill_stale_engines(std::string_view engine,
                                                    const std::filesystem::path& engine_dir,
                                                    std::span<const std::uint16_t> ports,
                                                    const EngineTools& tools,
                                                    const EngineTimings& timings) {
  std::vector<std::uint16_t> busy = busy_ports(ports, tools);
  if (busy.empty()) return {};
  log::warn(kTarget, fmt::format("[{}] 端口仍被占用 {}，强制清一次残留后重判", engine,
                                 port_list_text(busy)));
  // Every process signal_folder_engines finds for engine_dir gets SIGKILL, once, and a pause
  // follows before the ports are polled.
  signal_folder_engines(engine_dir, SIGKILL);
  runtime::sleep_for(timings.after_kill_pause);
  wait_ports_released(engine, ports, tools, timings);

  busy = busy_ports(ports, tools);
  if (busy.empty()) return {};
  std::vector<BusyPort> holders;
  std::vector<std::string> owners;
  for (std::uint16_t port : busy) {
    std::vector<std::uint32_t> pids =
        lsof_listener_pids(port, tools).value_or(std::vector<std::uint32_t>{});
    owners.push_back(fmt::format("({}, [{}])", port, fmt::join(pids, ", ")));
    holders.push_back({.port = port, .pids = std::move(pids)});
  }
  std::string detail = fmt::format("port_in_use(ports={}, owners=[{}])", port_list_text(busy),
                                   fmt::join(owners, ", "));
  log::error(kTarget, fmt::format("[{}] ❌ {} —— 拒绝启动,否则引擎 bind 失败却仍在跑 = 假连接",
                                  engine, detail));
  // Refusing here keeps an engine from starting when its bind would fail; holders gives the caller
  // each busy port with its PIDs.
  return std::unexpected(EngineError::ports_taken(std::move(detail), std::move(holders)));
}

std::uint64_t cleanup_oversized_engine_logs(const std::filesystem::path& engine_dir) {
  std::string dir = engine_dir.native();
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  std::uint64_t total = 0;
  for (std::string_view name : kEngineNames) {
    for (std::string_view suffix : {"tun", "stdio"}) {
      std::filesystem::path path = fmt::format("{}/{}-{}.log", dir, name, suffix);
      // Symlinks are followed, so a link is judged by its target's type and size.
      fs::Result<fs::PathStatus> status = fs::path_status(path, fs::FollowSymlinks::Yes);
      // Missing files, entries that are not regular files and files at or under the cap are left
      // alone.
      if (!status || status->type != fs::DirEntry::Type::File || status->size <= kRawEngineLogCap) {
        continue;
      }
      fs::Result<void> removed = fs::remove_existing_file(path);
      if (!removed) {
        log::warn(kTarget, "[adapter] unlink 超上限引擎裸日志失败",
                  {{"path", path.native()}, {"err", removed.error().message()}});
        continue;
      }
      // Only the sizes of files actually removed are summed.
      total += status->size;
      log::info(kTarget, "[adapter] 已 unlink 超上限的引擎裸日志",
                {{"path", path.native()}, {"bytes", status->size}});
    }
  }
  return total;
}

}  // namespace quelt::engine
