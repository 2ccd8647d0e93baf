#pragma once
// Byte ranges of a text that are to be masked, and their union, so that
// overlapping matches of several patterns are replaced once.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quelt {

struct ByteRange {
  std::size_t start;
  std::size_t end;  // exclusive
};

// The ranges sorted by start, overlapping and touching ones joined.
inline std::vector<ByteRange> merge_ranges(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : ranges) {
    if (!merged.empty() && r.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

}  // namespace quelt
