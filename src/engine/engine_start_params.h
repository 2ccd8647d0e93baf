#pragma once
// The parameters of one engine start, made by the manager's start with a
// node list (or by the pre-proxy) and read by the adapter's start. Plain
// data.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quelt::engine {

struct EngineStartParams {
  // The whole configuration document; it reaches the engine on its standard
  // input only and holds node secrets: never log it, never write it out.
  std::string config_content{};
  std::filesystem::path binary{};
  // Passed to the engine with "-d"; also holds the detach log.
  std::filesystem::path data_dir{};
  // Where a configuration file of this start would lie; the start removes it
  // and its ".enc" sibling so no copy of the document stays on disk.
  std::filesystem::path config_path{};
  // The group id the engine runs under, when set.
  std::optional<std::uint32_t> gid{};
  // The control API on 127.0.0.1; 0: none.
  std::uint16_t api_port = 0;
  std::uint16_t mixed_port = 0;
  bool tun = false;
};

}  // namespace quelt::engine
