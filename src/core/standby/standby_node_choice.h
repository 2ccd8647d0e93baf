#pragma once
// Which node list a test engine is for: the names a live engine must know
// to be reused for a test, and the list a new standby engine starts with.
// Plain functions of texts; the texts are not validated as node lists.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt {

// Most names the reuse check looks up on a live engine.
inline constexpr std::size_t kReuseCheckNameLimit = 3;

// A nodes text holds nodes when, trimmed, it is neither empty nor "[]".
[[nodiscard]] bool holds_nodes(std::string_view nodes_json);

// The trimmed, non-empty "name" texts of the first kReuseCheckNameLimit
// named objects of a JSON array, or the one name of a JSON object; empty
// for anything else (and for a text that is not JSON).
[[nodiscard]] std::vector<std::string> wanted_test_names(std::string_view nodes_json);

// The node list of a standby start, first match wins: the requested text
// when it is a list (starts with "["), the session's last list, the last
// fetched list, then the requested text whatever it is (a single node).
// Each only when it holds nodes; returned unchanged (not trimmed).
[[nodiscard]] std::optional<std::string> choose_standby_nodes(
    const std::optional<std::string>& requested, const std::optional<std::string>& session_nodes,
    const std::optional<std::string>& last_fetched);

}  // namespace quelt
