/*
 * Turns the root engine's files into what the engine start needs. tun_log_lines prefixes each line
 * of a successfully read log with "[TUN] ", and append_output_lines moves those lines into the
 * shared recent output. read_root_pid_file reads the PID file without following a link at its path
 * and parses it with parse_u32.
 */
#include "engine/tun_helper_log.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "engine/tun_log_tail.h"
#include "platform/unicode.h"

namespace quelt::engine {
namespace {

// A PID file holds a number and a line feed; anything far larger is not one.
constexpr std::size_t kPidFileMaxBytes = 4096;

// Rust's u32::from_str, with its error texts.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // One leading "+" is accepted; a lone "+" then fails as an invalid digit, not as empty input.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Clamping after each digit keeps the 64-bit value at most 4294967295 * 10 + 9, so it cannot
    // wrap however many digits follow.
    if (value > UINT32_MAX) {
      overflow = true;
      value = UINT32_MAX;  // keep scanning for a bad digit, which Rust reports first
    }
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::vector<std::string> tun_log_lines(const fs::Result<std::string>& read) {
  // A failed read yields no lines, which lets the caller keep its earlier output.
  if (!read) return {};
  std::vector<std::string> lines = split_log_lines(*read);
  for (std::string& line : lines) line.insert(0, "[TUN] ");
  return lines;
}

void append_output_lines(EngineShared& shared, std::vector<std::string> lines) {
  for (std::string& line : lines) shared.output.append(std::move(line));
}

std::expected<std::uint32_t, std::string> read_root_pid_file(
    const std::filesystem::path& pid_file) {
  auto text = fs::read_file(pid_file, kPidFileMaxBytes, fs::FollowSymlinks::No);
  if (!text) return std::unexpected(fmt::format("无法读取 PID 文件: {}", text.error().message()));
  // Trimming removes surrounding white space, such as the line feed after the number, before
  // parsing.
  auto pid = parse_u32(unicode::trim(*text));
  if (!pid) return std::unexpected(fmt::format("PID 解析失败: {}", pid.error()));
  return *pid;
}

}  // namespace quelt::engine
