#pragma once
// Base64 (RFC 4648) in the standard and the URL-safe alphabet.
//
// Bytes travel in std::string (any byte values). The strict decoder accepts
// exactly what the chosen alphabet/padding/trailing-bits combination allows,
// and reports the first fault with the offset of the offending input byte;
// the texts of its errors are those of the Rust base64 crate (0.22), since
// they show up in log lines. The lenient decoder is the forgiving form used
// for subscription documents and share links.
//
// All functions are pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quelt::base64 {

enum class Alphabet {
  Standard,  // "A"-"Z", "a"-"z", "0"-"9", "+", "/"
  UrlSafe,   // "-" and "_" in place of "+" and "/"
};

enum class Padding {
  With,     // encode: "=" to a multiple of four; decode: canonical "=" required
  Without,  // encode: no "="; decode: any "=" is refused
};

// The unused low bits of the last symbol (e.g. the last 4 bits of "QR" for
// one byte): Reject refuses anything but zero, Allow ignores them.
enum class TrailingBits { Reject, Allow };

struct Error {
  enum class Kind {
    InvalidByte,        // a byte outside the alphabet, or a misplaced "="
    InvalidLength,      // a last group of a single symbol
    InvalidLastSymbol,  // non-zero trailing bits refused
    InvalidPadding,     // "=" missing, in excess, or present where refused
  };
  Kind kind = Kind::InvalidByte;
  std::size_t offset =
      0;  // InvalidByte/InvalidLastSymbol: input offset; InvalidLength: symbol count
  std::uint8_t byte = 0;  // InvalidByte/InvalidLastSymbol: the offending byte

  // "Invalid symbol 61, offset 2.", "Invalid input length: 5",
  // "Invalid last symbol 66, offset 1.", "Invalid padding".
  std::string message() const;
  bool operator==(const Error&) const = default;
};

[[nodiscard]] std::string encode(std::string_view bytes, Alphabet alphabet, Padding padding);

// No white space or line breaks are accepted; the empty text decodes to no bytes.
[[nodiscard]] std::expected<std::string, Error> decode_strict(
    std::string_view text, Alphabet alphabet, Padding padding,
    TrailingBits trailing_bits = TrailingBits::Reject);

// Forgiving decoding for documents people paste or wrap:
//  1. every ASCII white space byte (space, tab, LF, FF, CR) is removed
//     wherever it stands (76-column wrapping, trailing newlines);
//  2. "-" and "_" are read as "+" and "/", missing "=" padding is added, and
//     the result is decoded strictly (standard, canonical padding, trailing
//     bits refused);
//  3. when that fails, the text of step 1 is decoded as unpadded URL-safe.
// On failure the error of step 2 is returned. The bytes are not checked to
// be UTF-8; callers that want text check that themselves.
[[nodiscard]] std::expected<std::string, Error> decode_lenient(std::string_view text);

}  // namespace quelt::base64
