#pragma once
// Ordering of release version texts, for the update notice: the published
// version is newer when it compares greater than the running one. Lenient
// by design: no text is refused, a part that is no number counts as 0.
// Pure; any thread may call it.

#include <compare>
#include <string_view>

namespace quelt {

// Each text: white space trimmed, one leading "v" or "V" dropped, split at
// every "." (empty parts kept), each part cut at its first "-", then read as
// an unsigned 64-bit decimal with an optional "+" (anything else, an empty
// part or an overflow reads 0). The part lists compare position by position,
// a missing position counting as 0: "2.3" equals "2.3.0", "2.3.7-rc1"
// equals "2.3.7", and "2.3.7rc1" is less than "2.3.1".
[[nodiscard]] std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace quelt
