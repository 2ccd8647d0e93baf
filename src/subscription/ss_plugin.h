#pragma once
// Shadowsocks plugin descriptions ("obfs-local;obfs=http;obfs-host=x") as
// the entries "plugin" and "plugin-opts" of a node's `extra`, the form the
// engine configuration writer reads.

#include <map>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace quelt::subscription {

// The `extra` entries of a plugin text, percent-decoded first:
//   "plugin"       the name before the first ";", trimmed; "obfs-local" and
//                  "simple-obfs" are written "obfs";
//   "plugin-opts"  an object of the further ";" pieces: "key=value" gives a
//                  string (both sides trimmed), a bare key gives true; the
//                  keys "obfs", "obfs-host" and "obfs-uri" become "mode",
//                  "host" and "path"; a later key replaces an earlier one.
// A text without a name gives an empty map and a WARN line naming the node
// with a redacted, 60-byte preview of the text (such a node will most
// likely not connect). `node_name` is used only in log lines.
[[nodiscard]] std::map<std::string, json::Value> parse_ss_plugin(std::string_view plugin,
                                                                 std::string_view node_name);

}  // namespace quelt::subscription
