#include "engine/engine_output_line.h"

#include <cstdint>
#include <cstring>

#include "engine/engine_spawn.h"
#include "platform/unicode.h"

namespace quelt::engine {
namespace {

bool is_ascii(std::string_view raw) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= raw.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, raw.data() + i, 8);
    seen |= word;
  }
  for (; i < raw.size(); ++i) seen |= static_cast<unsigned char>(raw[i]);
  return (seen & kHighBits) == 0;
}

}  // namespace

std::string output_line_text(std::string raw, bool truncated) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
  // Engine output is nearly always ASCII: such a line is kept as it is, and
  // only a line with other bytes pays for decoding.
  std::string text = is_ascii(raw) ? std::move(raw) : unicode::from_utf8_lossy(raw);
  if (truncated) text += kTruncationMarker;
  return text;
}

std::string capped_output_line_text(std::string_view raw) {
  const bool truncated = raw.size() > kMaxOutputLineBytes;
  return output_line_text(std::string(truncated ? raw.substr(0, kMaxOutputLineBytes) : raw),
                          truncated);
}

}  // namespace quelt::engine
