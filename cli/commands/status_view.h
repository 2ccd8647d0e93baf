#pragma once
// The menu's status view: connection, node, routing mode, port, login and
// the number of cached nodes, on standard output.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/quelt_core.h"

namespace quelt::cli {

struct StatusFacts {
  bool connected = false;
  std::optional<std::string> selected_node{};
  // Asked only when connected: the engine's mode, or none when the query
  // failed.
  std::optional<std::string> engine_mode{};
  std::uint16_t port = 0;
  bool logged_in = false;
  std::optional<std::size_t> cached_nodes{};
};

// The view's text. The mode line appears only when connected ("全局",
// "直连", "规则", another text as it is, "未知" for a failed query).
std::string status_view_text(std::string_view program_name, const StatusFacts& facts);

// Reads the store, the engine state and the control port, asks the engine
// for its mode when connected, and prints the view.
void show_status(QueltCore& core, const std::string& data_dir, std::string_view program_name);

}  // namespace quelt::cli
