/*
 * Builds what a finished batch delay test shows: the index of the fastest record and the ranking
 * text, with names padded by counting Unicode scalar values; no state is kept between calls.
 */
#include "cli/commands/delay_ranking.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "cli/terminal/console_output.h"

namespace quelt::cli {
namespace {

constexpr std::size_t kRankingNameWidth = 30;

// Scalar values, counted by their UTF-8 lead bytes (an invalid byte counts
// as one).
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // Continuation bytes (10xxxxxx) are not counted, so "東京" (6 bytes) counts 2 and gets 28 spaces
    // to reach width 30.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string padded_name(std::string_view name) {
  std::string padded = printable_text(name);
  const std::size_t count = scalar_count(padded);
  if (count < kRankingNameWidth) padded.append(kRankingNameWidth - count, ' ');
  return padded;
}

}  // namespace

std::optional<std::size_t> fastest_delay_record(const std::vector<NodeDelayRecord>& records) {
  std::optional<std::size_t> fastest;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i].delay_ms) continue;
    // Only a strictly smaller delay replaces the current pick, so with delays {none, 80, 50, 50}
    // the result is index 2, not 3.
    if (!fastest || *records[i].delay_ms < *records[*fastest].delay_ms) fastest = i;
  }
  return fastest;
}

std::string delay_ranking_text(const std::vector<NodeDelayRecord>& records) {
  std::vector<NodeDelayRecord> ranked = records;
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const NodeDelayRecord& a, const NodeDelayRecord& b) {
                     // Records with a delay sort before those without; stable_sort keeps record
                     // order among equal delays and among the unmeasured.
                     if (a.delay_ms.has_value() != b.delay_ms.has_value()) {
                       return a.delay_ms.has_value();
                     }
                     return a.delay_ms && *a.delay_ms < *b.delay_ms;
                   });
  std::string text = "\n  排名:\n";
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    const NodeDelayRecord& record = ranked[i];
    text += fmt::format("  {:>2}. {}", i + 1, padded_name(record.name));
    text += record.delay_ms ? fmt::format(" {:>5}ms\n", *record.delay_ms) : "  超时\n";
  }
  return text;
}

}  // namespace quelt::cli
