#pragma once
// Hand-built zstd frames for tests of format checks: stored (raw) and
// run-length blocks need no compressor, and every header field a check may
// look at (checksum, dictionary id, window) can be set directly.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quelt::testing {

struct ZstdFrameOptions {
  // Appends a 4-byte content checksum field with this value (whatever the
  // content; decoders that compare it would refuse most values).
  bool checksum = false;
  std::uint32_t checksum_value = 0;
  // Names a dictionary (one-byte id) in the header when not 0.
  std::uint8_t dictionary_id = 0;
};

namespace zstd_detail {
inline void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
// Block header: last flag, type (0 raw, 1 RLE), size.
inline void append_block_header(std::string& out, bool last, int type, std::size_t size) {
  append_le(out, (last ? 1u : 0u) | (static_cast<std::uint64_t>(type) << 1) | (size << 3), 3);
}
}  // namespace zstd_detail

// One frame holding `content` in a single stored block (content up to 128 KiB).
inline std::string zstd_stored_frame(std::string_view content, ZstdFrameOptions options = {}) {
  std::string out = "\x28\xB5\x2F\xFD";
  // Single segment, 8-byte content size, optional checksum and dictionary id.
  std::uint8_t descriptor = 0xE0 | (options.checksum ? 0x04 : 0) | (options.dictionary_id ? 1 : 0);
  out.push_back(static_cast<char>(descriptor));
  if (options.dictionary_id != 0) out.push_back(static_cast<char>(options.dictionary_id));
  zstd_detail::append_le(out, content.size(), 8);
  zstd_detail::append_block_header(out, true, 0, content.size());
  out.append(content);
  if (options.checksum) zstd_detail::append_le(out, options.checksum_value, 4);
  return out;
}

// One frame that starts with `head` (a stored block) and then repeats the
// byte 'x' in run-length blocks of 128 KiB, `rle_blocks` times: a few bytes
// that decode to a lot.
inline std::string zstd_expanding_frame(std::string_view head, std::size_t rle_blocks) {
  constexpr std::size_t kBlock = 128 * 1024;
  std::string out = "\x28\xB5\x2F\xFD";
  out.push_back('\x00');  // no content size, window descriptor follows
  out.push_back('\x38');  // window 2^17 bytes
  zstd_detail::append_block_header(out, rle_blocks == 0, 0, head.size());
  out.append(head);
  for (std::size_t i = 0; i < rle_blocks; ++i) {
    zstd_detail::append_block_header(out, i + 1 == rle_blocks, 1, kBlock);
    out.push_back('x');
  }
  return out;
}

// A skippable frame holding `content`.
inline std::string zstd_skippable_frame(std::string_view content) {
  std::string out = "\x50\x2A\x4D\x18";
  zstd_detail::append_le(out, content.size(), 4);
  out.append(content);
  return out;
}

}  // namespace quelt::testing
