#pragma once
// The engine's recent output: the newest lines it printed, a count of every
// line ever recorded, and how far the detach log has been imported. Plain
// data; it lives inside the engine's shared state and is only touched under
// that state's lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace quelt::engine {

// Most output lines kept in memory.
inline constexpr std::size_t kMaxOutputLines = 2000;

struct EngineOutputBuffer {
  // The newest lines, oldest first, at most kMaxOutputLines.
  std::deque<std::string> output_lines;
  // Lines ever appended; keeps growing when old lines are dropped, so a
  // reader can tell which lines arrived after a moment it remembered.
  std::uint64_t output_line_count = 0;
  // Lines of the current detach log already imported (or present before the
  // last spawn began).
  std::uint64_t detach_log_cursor = 0;

  // Appends one line, dropping the oldest beyond kMaxOutputLines.
  void append(std::string line) {
    output_lines.push_back(std::move(line));
    ++output_line_count;
    while (output_lines.size() > kMaxOutputLines) output_lines.pop_front();
  }
};

}  // namespace quelt::engine
