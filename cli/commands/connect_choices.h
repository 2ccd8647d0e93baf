#pragma once
// The three lists a connect asks through, one after another: TUN mode,
// routing mode, node. Each starts on its first item; "← 返回" goes back one
// list (from the first list it ends the connect), and a cancelled or failed
// list ends the connect. Values already chosen are kept when going back
// until they are chosen again.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "cli/terminal/prompt_terminal.h"

namespace quelt::cli {

// The routing modes offered, in list order.
inline constexpr std::string_view kRoutingModes[] = {"rule", "global", "direct"};

struct ConnectChoices {
  bool tun = false;
  std::string mode = "rule";
  // The chosen node's position in the cached list; none: the automatic
  // choice.
  std::optional<std::size_t> node{};
};

// Runs the lists on `terminal`. `node_labels` are the cached nodes' labels
// in cached order (after the automatic entry). A chosen node goes through
// `accept_node`; when it refuses (after telling the user why), the node list
// is shown again. None when the user ended the connect.
[[nodiscard]] std::optional<ConnectChoices> ask_connect_choices(
    const PromptTerminal& terminal, std::span<const std::string> node_labels,
    const std::function<bool(std::size_t)>& accept_node);

}  // namespace quelt::cli
