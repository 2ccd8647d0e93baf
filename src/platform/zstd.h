#pragma once
// Decoding the start of a zstd stream, for format checks of downloaded and
// embedded files. Only the first frame is looked at, block by block, so a
// decoder never holds more than a window's worth of output: the caller gets
// the first bytes it asked for and the total decoded length.
//
// Pure functions; thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace quelt::zstd {

struct FrameError {
  enum class Kind {
    Read,         // the reader failed
    NotAFrame,    // the input does not begin with a zstd frame (a skippable frame included)
    Unsupported,  // the frame names a dictionary or a window the decoder refuses
    Corrupt,      // a damaged header or block, or a frame cut short
    OutputLimit,  // the frame decodes to at least `output_limit` bytes
  };
  Kind kind = Kind::Corrupt;
  std::string message;
};

struct FrameStart {
  // The first decoded bytes, at most the `keep` asked for.
  std::string head;
  // The length the whole frame decodes to.
  std::uint64_t decoded_size = 0;
};

// Pulls compressed bytes into the buffer; returns how many were written (0
// at the end of the input) or an error text.
using Reader = std::function<std::expected<std::size_t, std::string>(std::span<char> buffer)>;

// Decodes the first frame of the input to its end. The frame's content
// checksum, when present, is read but not compared: callers test what the
// content says, not how it was stored. Fails with OutputLimit as soon as
// `output_limit` decoded bytes are reached before the frame ends.
[[nodiscard]] std::expected<FrameStart, FrameError> decode_first_frame(const Reader& read,
                                                                       std::size_t keep,
                                                                       std::uint64_t output_limit);

}  // namespace quelt::zstd
