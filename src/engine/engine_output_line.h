#pragma once
// One line of the engine's output as the recent output keeps it, whichever
// way it arrived (a pipe to this process or the detach log): one stray byte
// of another encoding must cost that byte, not the line or the log.

#include <string>
#include <string_view>

namespace quelt::engine {

// `raw` without its trailing "\r" and "\n", invalid UTF-8 replaced by U+FFFD,
// and kTruncationMarker appended when `truncated` says the line was cut.
std::string output_line_text(std::string raw, bool truncated);

// A whole line read from a file: cut at kMaxOutputLineBytes raw bytes (and
// marked) when longer, as a line read from a pipe is.
std::string capped_output_line_text(std::string_view raw);

}  // namespace quelt::engine
