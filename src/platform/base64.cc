/*
 * Implements the declared Base64 functions around one private decoder, decode_with, which takes a
 * decode table built at compile time for each alphabet. decode_strict calls it once.
 * decode_lenient strips white space, rewrites URL-safe symbols and pads, then calls it with the
 * standard table; on failure it calls it again on the unrewritten text with the URL-safe table.
 * encode reads three bytes at a time and looks up each 6-bit value in the symbol string.
 */
#include "platform/base64.h"

#include <fmt/format.h>

#include <array>

namespace quelt::base64 {
namespace {

// The index of each symbol is the 6-bit value it stands for; encode indexes these strings and
// make_table inverts them.
constexpr std::string_view kStandardSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeSymbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// 0xFF has both top bits set, which no value from 0 to 63 has; the bulk decode loop relies on that
// for its quick check.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

using DecodeTable = std::array<std::uint8_t, 256>;

// Marks all 256 byte values invalid, then gives each symbol its index; being constexpr, both
// tables exist with no run-time setup.
constexpr DecodeTable make_table(std::string_view symbols) {
  DecodeTable table{};
  for (auto& v : table) v = kInvalid;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    table[static_cast<std::uint8_t>(symbols[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandardSymbols);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafeSymbols);

std::string_view symbols_of(Alphabet alphabet) {
  return alphabet == Alphabet::Standard ? kStandardSymbols : kUrlSafeSymbols;
}

const DecodeTable& table_of(Alphabet alphabet) {
  return alphabet == Alphabet::Standard ? kStandardTable : kUrlSafeTable;
}

Error invalid_byte(std::size_t offset, char byte) {
  return Error{
      .kind = Error::Kind::InvalidByte, .offset = offset, .byte = static_cast<std::uint8_t>(byte)};
}

// The rules follow the Rust base64 crate's general-purpose engine so that a
// text is accepted or refused exactly as by the programs we exchange them with: all
// groups but the last must be four symbols; only the last group may carry
// "=", after at least two symbols; the padding mode and the trailing bits are
// checked last.
std::expected<std::string, Error> decode_with(std::string_view in, const DecodeTable& table,
                                              Padding padding, TrailingBits trailing_bits) {
  const std::size_t n = in.size();
  // rem is how many bytes stand after the last complete group of four.
  const std::size_t rem = n % 4;
  // A dangling last byte is most often stray white space: name it.
  if (rem == 1) {
    const char last = in[n - 1];
    if (last != kPad && table[static_cast<std::uint8_t>(last)] == kInvalid) {
      return std::unexpected(invalid_byte(n - 1, last));
    }
  }
  // body ends where the tail loop starts: groups before it are decoded in bulk and may not hold
  // padding. Example: 8 bytes give rem 0 and body 4, so the second group, which may end in "=",
  // goes to the tail; 6 bytes give body 4 and a tail of 2; the empty input gives body 0.
  std::size_t body = n - rem;
  if (rem == 0 && body >= 4) body -= 4;  // the last full group may hold padding

  // Exactly three bytes per bulk group; the tail's bytes are appended later with push_back.
  std::string out(body / 4 * 3, '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < body; i += 4) {
    const std::uint8_t a = table[static_cast<std::uint8_t>(in[i])];
    const std::uint8_t b = table[static_cast<std::uint8_t>(in[i + 1])];
    const std::uint8_t c = table[static_cast<std::uint8_t>(in[i + 2])];
    const std::uint8_t d = table[static_cast<std::uint8_t>(in[i + 3])];
    // The group is rescanned only when some byte is invalid, to report the first bad byte's
    // offset; a "=" inside the body fails here as an invalid byte.
    if (((a | b | c | d) & 0xC0) != 0) {  // symbols are 0-63; kInvalid has the top bits
      for (std::size_t j = 0; j < 4; ++j) {
        if (table[static_cast<std::uint8_t>(in[i + j])] == kInvalid) {
          return std::unexpected(invalid_byte(i + j, in[i + j]));
        }
      }
    }
    // Four 6-bit values fill 24 bits, which are emitted most significant byte first.
    const std::uint32_t acc =
        (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    *o++ = static_cast<char>(acc >> 16);
    *o++ = static_cast<char>(acc >> 8);
    *o++ = static_cast<char>(acc);
  }

  // Last group: up to four symbols, "=" allowed from its third position on.
  std::uint32_t acc = 0;
  // pads counts "=" in the tail, first_pad keeps where the first one stood, and last_symbol keeps
  // the last non-pad byte for the trailing-bits error.
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  char last_symbol = 0;
  for (std::size_t i = body; i < n; ++i) {
    const char c = in[i];
    const std::size_t pos = i - body;
    if (c == kPad) {
      // A "=" in the first two places of the last group is an invalid byte at its own offset; for
      // example, "Q===" fails at offset 1.
      if (pos < 2) return std::unexpected(invalid_byte(i, c));
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    // A symbol after "=" is reported at the first "="; for example, "QQ=A" fails at offset 2.
    if (pads > 0) return std::unexpected(invalid_byte(first_pad, kPad));
    const std::uint8_t v = table[static_cast<std::uint8_t>(c)];
    if (v == kInvalid) return std::unexpected(invalid_byte(i, c));
    acc = (acc << 6) | v;
    last_symbol = c;
    ++symbols;
  }
  // One symbol carries only 6 bits, too few for a byte. Example: "QQQQQ" has body 4 and a
  // one-symbol tail, giving InvalidLength with offset 5. The empty input skips this check.
  if (n > 0 && symbols < 2) {
    return std::unexpected(Error{.kind = Error::Kind::InvalidLength, .offset = body + symbols});
  }
  // Padded mode wants the last group to be four long, counting its "=": "QQ==" passes, while "QQ"
  // and "QQ=" fail. A full group without "=" also passes.
  if (padding == Padding::With && (pads + symbols) % 4 != 0) {
    return std::unexpected(Error{.kind = Error::Kind::InvalidPadding});
  }
  if (padding == Padding::Without && pads > 0) {
    return std::unexpected(Error{.kind = Error::Kind::InvalidPadding});
  }
  // Reached only for the empty input, since a nonempty one has at least two symbols by now.
  if (symbols == 0) return out;

  // symbols × 6 bits carry (symbols − 1) whole bytes; the rest are trailing bits.
  const std::size_t bits = symbols * 6;
  // Example: two symbols carry 12 bits, one byte and 4 unused; three carry 18, two bytes and 2
  // unused; four carry 24, three bytes and none, where the mask is zero and the check always
  // passes.
  const std::size_t kept_bytes = symbols - 1;
  const std::size_t unused = bits - kept_bytes * 8;
  // With Reject, a nonzero unused bit is reported at the last symbol's offset, so each byte
  // sequence has only one accepted text.
  if (trailing_bits == TrailingBits::Reject && (acc & ((1u << unused) - 1)) != 0) {
    return std::unexpected(Error{.kind = Error::Kind::InvalidLastSymbol,
                                 .offset = body + symbols - 1,
                                 .byte = static_cast<std::uint8_t>(last_symbol)});
  }
  // Dropping the unused bits leaves the kept bytes in the low bits of acc, emitted highest first.
  acc >>= unused;
  for (std::size_t k = kept_bytes; k > 0; --k) {
    out.push_back(static_cast<char>(acc >> ((k - 1) * 8)));
  }
  return out;
}

// Vertical tab is not in this set, so it stays in the text and fails decoding.
bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

// byte is formatted as its decimal value, not as a character.
std::string Error::message() const {
  switch (kind) {
    case Kind::InvalidByte:
      return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case Kind::InvalidLength:
      return fmt::format("Invalid input length: {}", offset);
    case Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  return "Invalid padding";
}

// The output is sized for the padded length, (n + 2) / 3 × 4; without padding the tail is shorter
// and resize trims it. Example: 4 bytes give 8 slots, one full group plus 2 symbols and, when
// padded, 2 "="; unpadded, the text ends at 6.
std::string encode(std::string_view bytes, Alphabet alphabet, Padding padding) {
  const std::string_view sym = symbols_of(alphabet);
  const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out((n + 2) / 3 * 4, '\0');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = sym[(v >> 18) & 63];
    *o++ = sym[(v >> 12) & 63];
    *o++ = sym[(v >> 6) & 63];
    *o++ = sym[v & 63];
  }
  // One leftover byte yields two symbols and two leftover bytes yield three; missing bytes count
  // as zero bits.
  const std::size_t rest = n - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    *o++ = sym[(v >> 18) & 63];
    *o++ = sym[(v >> 12) & 63];
    if (rest == 2) *o++ = sym[(v >> 6) & 63];
    if (padding == Padding::With) {
      for (std::size_t k = rest; k < 3; ++k) *o++ = kPad;
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::expected<std::string, Error> decode_strict(std::string_view text, Alphabet alphabet,
                                                Padding padding, TrailingBits trailing_bits) {
  return decode_with(text, table_of(alphabet), padding, trailing_bits);
}

std::expected<std::string, Error> decode_lenient(std::string_view text) {
  std::string mapped;
  // The three extra bytes leave room for the padding added below.
  mapped.reserve(text.size() + 3);
  for (char c : text) {
    if (is_ascii_white_space(c)) continue;
    mapped.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  // Pads to a multiple of four; for example, 6 bytes get two "=" appended. Because both alphabets
  // are folded into the standard one, a text mixing "-" and "+" also decodes.
  if (mapped.size() % 4 != 0) mapped.append(4 - mapped.size() % 4, kPad);
  auto standard = decode_with(mapped, kStandardTable, Padding::With, TrailingBits::Reject);
  if (standard) return standard;

  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (!is_ascii_white_space(c)) compact.push_back(c);
  }
  // The compacted text keeps its original "-", "_" and "=", and any "=" makes this attempt fail.
  auto url_safe = decode_with(compact, kUrlSafeTable, Padding::Without, TrailingBits::Reject);
  if (url_safe) return url_safe;
  // When both attempts fail, the error from the standard attempt is returned.
  return standard;
}

}  // namespace quelt::base64
