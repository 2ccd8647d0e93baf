#include "cli/failure_lines.h"

#include <fmt/format.h>

#include <vector>

#include "cli/console_output.h"
#include "cli/error_messages.h"
#include "foundation/redact.h"
#include "platform/unicode.h"

namespace quelt::cli {
namespace {

constexpr std::size_t kDetailLines = 3;
constexpr std::size_t kDetailColumns = 160;
// An engine's quoted output lines arrive joined by this mark.
constexpr std::string_view kOutputLineMark = " ⏎ ";

// The detail's non-blank lines, trimmed; quoted output lines count as lines.
std::vector<std::string> detail_lines(std::string_view detail) {
  std::vector<std::string> lines;
  auto keep = [&lines](std::string_view line) {
    line = unicode::trim(line);
    if (!line.empty()) lines.emplace_back(line);
  };
  while (!detail.empty()) {
    const std::size_t newline = detail.find('\n');
    const std::size_t mark = detail.find(kOutputLineMark);
    if (newline == std::string_view::npos && mark == std::string_view::npos) {
      keep(detail);
      break;
    }
    if (mark < newline) {
      keep(detail.substr(0, mark));
      detail.remove_prefix(mark + kOutputLineMark.size());
    } else {
      keep(detail.substr(0, newline));
      detail.remove_prefix(newline + 1);
    }
  }
  return lines;
}

// The detail's lines, redacted and printable.
std::vector<std::string> shown_detail_lines(std::string_view detail) {
  return detail_lines(printable_text(redact_document_preview(detail), LineBreaks::Keep));
}

}  // namespace

std::string core_failure_text(std::string_view lead, std::string_view heading,
                              const CoreError& error) {
  const std::string message = user_message_for_error(error);
  std::string out = fmt::format("{}{}: {}\n", lead, heading, message);
  if (message != heading || !error.detail) return out;
  std::vector<std::string> lines = shown_detail_lines(*error.detail);
  if (lines.size() > kDetailLines) {
    // The first line names the failure; the last ones are the engine's final words.
    lines.erase(lines.begin() + 1, lines.end() - static_cast<std::ptrdiff_t>(kDetailLines - 1));
  }
  for (const std::string& line : lines) {
    const std::string_view shown = unicode::truncate_to_width(line, kDetailColumns);
    out += fmt::format("     {}{}\n", shown, shown.size() < line.size() ? "…" : "");
  }
  return out;
}

std::string failure_reason(std::string_view heading, const CoreError& error) {
  std::string message = user_message_for_error(error);
  if (message != heading || !error.detail) return message;
  std::vector<std::string> lines = shown_detail_lines(*error.detail);
  return lines.empty() ? message : std::move(lines.front());
}

}  // namespace quelt::cli
