#pragma once
// Filling the front end's node cache (`nodes_json`) from the account: the
// core merges the main subscription with the extra sources; the cache is
// replaced only by a list with at least one node, or emptied ("[]") when
// the user's own subscriptions were chosen to replace all others and none
// of them gave a node. Failed extra sources are named; every failure keeps
// the old cache, and its line says so when that cache holds nodes; a cache
// that cannot be written is such a failure, named with the store and the
// reason, and the node count is not announced then. A
// download that was answered but gave nothing is explained by the
// account's state when the panel's account data shows the plan expired or
// the traffic used up. A session the panel refuses is dropped.
//
// Blocks the calling thread for the downloads and panel requests.

#include <string>

#include "core/settings/app_settings.h"

namespace quelt {
class QueltCore;
}

namespace quelt::cli {

// `session_json`: the stored Session JSON, empty when none is stored.
void fetch_and_cache_nodes(QueltCore& core, const std::string& data_dir,
                           const AppSettings& settings, const std::string& session_json);

}  // namespace quelt::cli
