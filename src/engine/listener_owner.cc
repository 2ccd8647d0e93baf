#include "engine/listener_owner.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fs.h"

namespace quelt::engine {
namespace {

// /proc/net/tcp grows by a line per socket; far above a busy machine's.
constexpr std::size_t kSocketTableMaxBytes = 64 * 1024 * 1024;
constexpr std::string_view kListenState = "0A";

// Whitespace-separated fields of one line.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const std::size_t end = line.find(' ', pos);
    const std::size_t stop = end == std::string_view::npos ? line.size() : end;
    if (stop > pos) fields.push_back(line.substr(pos, stop - pos));
    pos = stop;
  }
  return fields;
}

// The port of every listening socket in one table, by inode
// ("sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode").
void add_listening_sockets(const std::filesystem::path& table,
                           std::map<std::string, std::uint16_t, std::less<>>& ports) {
  auto text = fs::read_file(table, kSocketTableMaxBytes);
  if (!text) return;
  std::string_view rest(*text);
  rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // the heading
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::vector<std::string_view> fields = fields_of(line);
    if (fields.size() < 10 || fields[3] != kListenState || fields[9] == "0") continue;
    const std::size_t colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view hex = fields[1].substr(colon + 1);
    std::uint16_t port = 0;
    auto [last, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), port, 16);
    if (ec != std::errc() || last != hex.data() + hex.size()) continue;
    ports.emplace(fields[9], port);
  }
}

}  // namespace

std::vector<bool> process_listens_on(std::uint32_t pid, std::span<const std::uint16_t> ports) {
  std::vector<bool> listens(ports.size(), false);
  if (std::ranges::all_of(ports, [](std::uint16_t port) { return port == 0; })) return listens;
  std::map<std::string, std::uint16_t, std::less<>> socket_ports;
  add_listening_sockets("/proc/net/tcp", socket_ports);
  add_listening_sockets("/proc/net/tcp6", socket_ports);
  if (socket_ports.empty()) return listens;
  const std::filesystem::path fd_dir = fmt::format("/proc/{}/fd", pid);
  auto entries = fs::list_directory(fd_dir);
  if (!entries) return listens;
  for (const fs::DirEntry& entry : *entries) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd_dir / entry.name, ec).native();
    if (ec || !target.starts_with("socket:[") || !target.ends_with(']')) continue;
    const auto socket = socket_ports.find(std::string_view(target).substr(8, target.size() - 9));
    if (socket == socket_ports.end()) continue;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      if (ports[i] != 0 && ports[i] == socket->second) listens[i] = true;
    }
  }
  return listens;
}

}  // namespace quelt::engine
