#include "cli/terminal/console_output.h"

#include <cstdio>

#include "platform/unicode.h"

namespace quelt::cli {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool reaches_terminal(char32_t cp, LineBreaks breaks) {
  if (cp == U'\n') return breaks == LineBreaks::Keep;
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  // Bidirectional embeddings and overrides, then isolates: they reorder
  // what follows them on the screen, the program's own text included.
  return !(cp >= 0x202A && cp <= 0x202E) && !(cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

void print_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void print_err(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string printable_text(std::string_view outside, LineBreaks breaks) {
  std::string out;
  out.reserve(outside.size());
  std::size_t pos = 0;
  while (pos < outside.size()) {
    const auto decoded = unicode::decode_utf8_at(outside, pos);
    if (!decoded) {
      unicode::append_utf8(out, kReplacement);
      // 0: the text ends inside a sequence.
      pos = decoded.error() == 0 ? outside.size() : pos + decoded.error();
      continue;
    }
    if (reaches_terminal(decoded->cp, breaks)) out.append(outside.substr(pos, decoded->len));
    pos += decoded->len;
  }
  return out;
}

}  // namespace quelt::cli
