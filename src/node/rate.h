#pragma once
// Rate multipliers ("倍率"): how much of the user's traffic a node counts,
// 1 being the normal rate. Node names often carry them ("香港 01 ×1.5",
// "[2x]"). Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace quelt::node {

// The rate of a node: the known rate (from the last node list or the
// panel) when it is usable (present, finite, not negative), unless it is
// exactly 1 and the name says otherwise; without a usable known rate, the
// rate the name carries, if any.
//
// The name's rate: for the markers "×", "x", "X" in this order, and each
// occurrence from the left, the decimal number (digits with at most one
// point) directly after the marker, else directly before it; the first
// number greater than 0 wins.
[[nodiscard]] std::optional<double> parse_rate_from_name(std::optional<double> known,
                                                         std::string_view name);

// "2x" for a whole rate (saturating at the bounds of a signed 64-bit
// integer, infinities included), "1.5x" with exactly one digit for any
// other (the exact value rounded to the nearest tenth, ties to even: 0.25
// gives "0.2x"), "NaNx" for NaN.
[[nodiscard]] std::string format_rate_label(double rate);

}  // namespace quelt::node
