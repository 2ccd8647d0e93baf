#include "cli/shell/wrapper_lines.h"

#include <algorithm>
#include <optional>

namespace quelt::cli {
namespace {

struct Line {
  std::string_view whole;    // with its line feed, when it has one
  std::string_view content;  // without the line feed and a carriage return before it
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    const auto feed = text.find('\n');
    const auto size = feed == std::string_view::npos ? text.size() : feed + 1;
    Line line{.whole = text.substr(0, size), .content = text.substr(0, feed)};
    if (line.content.ends_with('\r')) line.content.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(size);
  }
  return lines;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// A line the shell runs nothing for: blank, or a comment.
bool holds_no_command(std::string_view content) {
  const auto text = trim_blanks(content);
  return text.empty() || text.front() == '#';
}

// Words after which the next line continues the same command or block.
constexpr std::string_view kOpenerWords[] = {"then",  "do",    "else", "elif", "if",
                                             "while", "until", "in",   "case", "select",
                                             "!",     "time",  "{",    "("};
// Endings that do the same without being a word of their own.
constexpr std::string_view kOpenerEnds[] = {"\\", "|", "&&", "|&", "(", "{", "()"};
// Words that close or continue what the previous line began.
constexpr std::string_view kCloserWords[] = {"fi",   "done", "esac", "then",
                                             "else", "elif", "do",   "in"};
constexpr std::string_view kCloserStarts = ")};&|";

bool ends_open(std::string_view text) {
  text = trim_blanks(text);
  if (std::ranges::any_of(kOpenerEnds, [&](std::string_view end) { return text.ends_with(end); }))
    return true;
  const auto word_start = text.find_last_of(" \t;");
  const auto word = word_start == std::string_view::npos ? text : text.substr(word_start + 1);
  return std::ranges::find(kOpenerWords, word) != std::end(kOpenerWords);
}

// True when the next line may belong to this one: read both as a whole and,
// in case a trailing comment hides the ending, as the part before the first
// " #" (a guess that can only make the answer more careful).
bool continues_onto_next_line(std::string_view content) {
  if (ends_open(content)) return true;
  const auto comment = content.find_first_of('#');
  return comment != std::string_view::npos && comment > 0 && is_blank(content[comment - 1]) &&
         ends_open(content.substr(0, comment));
}

bool closes_previous_line(std::string_view content) {
  const auto text = trim_blanks(content);
  if (text.empty()) return false;
  if (kCloserStarts.find(text.front()) != std::string_view::npos) return true;
  const auto word = text.substr(0, text.find_first_of(" \t;&|()<>"));
  return std::ranges::find(kCloserWords, word) != std::end(kCloserWords);
}

// The nearest line around `index` (step -1 or +1) that runs something.
std::optional<std::string_view> neighbour(const std::vector<Line>& lines, std::size_t index,
                                          int step) {
  for (auto i = static_cast<std::ptrdiff_t>(index) + step;
       i >= 0 && i < static_cast<std::ptrdiff_t>(lines.size()); i += step) {
    const auto content = lines[static_cast<std::size_t>(i)].content;
    if (!holds_no_command(content)) return content;
  }
  return std::nullopt;
}

bool stands_alone(const std::vector<Line>& lines, std::size_t index) {
  const auto before = neighbour(lines, index, -1);
  const auto after = neighbour(lines, index, +1);
  return !(before && continues_onto_next_line(*before)) && !(after && closes_previous_line(*after));
}

}  // namespace

std::string wrapper_marker(std::string_view program_name) {
  return std::string(program_name) + " shell-init";
}

WrapperLines take_out_wrapper_lines(std::string_view text, std::string_view program_name) {
  const std::string marker = wrapper_marker(program_name);
  const std::string wrapper = "eval \"$(" + marker + ")\"";
  const auto lines = split_lines(text);
  WrapperLines result;
  result.kept.reserve(text.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (trim_blanks(line.content) == wrapper && stands_alone(lines, i)) {
      ++result.removed;
      continue;
    }
    if (line.content.find(marker) != std::string_view::npos) result.left_lines.push_back(i + 1);
    result.kept += line.whole;
  }
  return result;
}

}  // namespace quelt::cli
