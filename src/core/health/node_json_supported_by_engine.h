#pragma once
// Whether an engine kind can run a node given in its JSON form, without
// reading the node into a StandardNode: the protocol's "type" must be one
// the kind runs, and a VLESS node's "encryption" (other than "none") must be
// one the kind accepts. A node whose JSON lacks what the rules need (not an
// object, no "protocol" object, no text "type") counts as runnable, so a
// value this check cannot judge is never dropped on its account.
//
// Pure; never fails.

#include <optional>

#include "node/engine_support.h"
#include "platform/json.h"

namespace quelt {

// True when `engine` can run `node`; true for every node when no engine
// kind is given. Key names match exactly; "type" is compared with its ASCII
// letters lower-cased, and "encryption" is trimmed and "none" in any case
// means none.
[[nodiscard]] bool node_json_supported_by_engine(std::optional<node::EngineType> engine,
                                                 const json::Value& node);

}  // namespace quelt
