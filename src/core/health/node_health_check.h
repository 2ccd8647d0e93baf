#pragma once
// The front end's health check of the node it is connected through, and the
// system's reaction: a node that answers clears any fault notice; a node
// that is down either gets the main group switched to the fastest working
// member (automatic switching on) or a fault notice naming up to three
// working alternatives (off). A conclusion is dropped when a node was
// selected or the engine stopped while the check ran, in this process (the
// stop epoch) or another (the select marker).
//
// At most one check runs per process: a concurrent call returns the skip
// report at once. Blocks the calling thread for the check (at most 25 s
// plus the switch or notice step); never call it from a task of the core's
// runtime. Never fails.

#include <string>
#include <string_view>
#include <vector>

#include "core/health/node_health.h"

namespace quelt {

class QueltCore;

// `argument`: the front end's session JSON. The node hint is the first of
// its "selected_node", "selectedNode", "node", "current" holding a
// non-blank string (trimmed); a blank argument, or a JSON value without such
// a member, takes the engine session's selected node; text that is not
// JSON gives no hint.
[[nodiscard]] NodeHealthReport node_health_check(QueltCore& core, std::string_view argument);

// The alternatives a fault notice offers: the answering nodes of
// `context` other than the failed one, those of the failed node's rate
// first (equal within 1e-9, or both unknown), then by delay, then by
// finishing order; at most three. Rate labels only when `show_rates`.
[[nodiscard]] std::vector<NodeFaultAlt> rank_fault_alternatives(const FaultContext& context,
                                                                const NodeRateLookup& rates,
                                                                bool show_rates);

// The display form of a node name: every flag (two regional-indicator
// symbols, variation selectors between them allowed) dropped with the
// spaces right after it, the result trimmed.
[[nodiscard]] std::string strip_flag_emoji(std::string text);

}  // namespace quelt
