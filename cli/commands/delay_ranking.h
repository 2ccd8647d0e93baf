#pragma once
// What a batch delay test shows when it ends: the fastest node of the
// summary and the ranking lines. Pure.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/node_delays.h"

namespace quelt::cli {

// The index of the record with the smallest delay, the earlier one on a
// tie; none when no record has a delay.
[[nodiscard]] std::optional<std::size_t> fastest_delay_record(
    const std::vector<NodeDelayRecord>& records);

// "\n  排名:\n" and one line per record: those with a delay first, by delay
// (ties in record order), then the rest in record order. Each line is the
// rank right-aligned in 2 columns, ". ", the name padded to 30 characters,
// then " " and the delay right-aligned in 5 with "ms", or "  超时". Widths
// count Unicode scalar values; nothing is cut.
[[nodiscard]] std::string delay_ranking_text(const std::vector<NodeDelayRecord>& records);

}  // namespace quelt::cli
