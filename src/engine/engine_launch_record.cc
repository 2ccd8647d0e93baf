#include "engine/engine_launch_record.h"

#include <fmt/format.h>

#include <charconv>

namespace quelt::engine {
namespace {

constexpr std::size_t kLaunchRecordMaxBytes = 256;

std::filesystem::path launch_record_path(const std::filesystem::path& engine_data_dir) {
  return engine_data_dir / kEngineLaunchRecordName;
}

std::optional<std::uint16_t> parse_record_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.front() == '0' || error != std::errc() ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<EngineLaunchRecord> observe_engine_launch(std::int64_t pid, std::uint16_t mixed_port,
                                                        std::uint16_t api_port) {
  auto process = observe_root_launch(pid);
  if (!process) return std::nullopt;
  return EngineLaunchRecord{.process = *process, .mixed_port = mixed_port, .api_port = api_port};
}

std::string engine_launch_record_text(const EngineLaunchRecord& record) {
  return fmt::format("{} {} {} {}\n", record.process.pid, record.process.start_ticks,
                     record.mixed_port, record.api_port);
}

std::optional<EngineLaunchRecord> parse_engine_launch_record(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  // The first two fields are a process record of their own.
  const std::size_t second = text.find(' ');
  const std::size_t third = second == std::string_view::npos ? second : text.find(' ', second + 1);
  if (third == std::string_view::npos) return std::nullopt;
  const std::size_t fourth = text.find(' ', third + 1);
  if (fourth == std::string_view::npos) return std::nullopt;
  auto process = parse_root_launch_record(fmt::format("{}\n", text.substr(0, third)));
  auto mixed = parse_record_port(text.substr(third + 1, fourth - third - 1));
  auto api = parse_record_port(text.substr(fourth + 1));
  if (!process || !mixed || !api) return std::nullopt;
  return EngineLaunchRecord{.process = *process, .mixed_port = *mixed, .api_port = *api};
}

fs::Result<void> write_engine_launch_record(const std::filesystem::path& engine_data_dir,
                                            const EngineLaunchRecord& record) {
  return fs::write_file_atomic(launch_record_path(engine_data_dir),
                               engine_launch_record_text(record));
}

std::optional<EngineLaunchRecord> read_engine_launch_record(
    const std::filesystem::path& engine_data_dir) {
  auto text = fs::read_file(launch_record_path(engine_data_dir), kLaunchRecordMaxBytes,
                            fs::FollowSymlinks::No);
  if (!text) return std::nullopt;
  return parse_engine_launch_record(*text);
}

std::optional<EngineLaunchRecord> live_engine_launch(const std::filesystem::path& engine_data_dir) {
  auto record = read_engine_launch_record(engine_data_dir);
  if (!record) return std::nullopt;
  if (root_engine_running(record->process)) return record;
  remove_engine_launch_record(engine_data_dir, *record);
  return std::nullopt;
}

void remove_engine_launch_record(const std::filesystem::path& engine_data_dir,
                                 const EngineLaunchRecord& record) {
  if (read_engine_launch_record(engine_data_dir) != record) return;
  (void)fs::remove_file(launch_record_path(engine_data_dir));
}

}  // namespace quelt::engine
