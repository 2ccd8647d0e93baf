#include "platform/zstd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/zstd_frames.h"

namespace quelt::zstd {
namespace {

using namespace std::string_literals;
using quelt::testing::zstd_expanding_frame;
using quelt::testing::zstd_skippable_frame;
using quelt::testing::zstd_stored_frame;
using quelt::testing::ZstdFrameOptions;

// Hands out `bytes` in pieces of at most `piece` bytes.
Reader reader_of(std::string bytes, std::size_t piece = 7) {
  auto offset = std::make_shared<std::size_t>(0);
  return [bytes = std::move(bytes), piece,
          offset](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
    std::size_t n = std::min({piece, buffer.size(), bytes.size() - *offset});
    std::copy_n(bytes.data() + *offset, n, buffer.data());
    *offset += n;
    return n;
  };
}

TEST(ZstdDecodeFirstFrame, KeepsTheHeadAndCountsTheWholeFrame) {
  const std::string content = "MRS\x01\x00 and then some more content"s;
  struct Row {
    const char* label;
    std::string input;
    std::size_t keep;
    std::string head;
  };
  const std::vector<Row> rows = {
      {"plain", zstd_stored_frame(content), 5, content.substr(0, 5)},
      {"keep beyond the content", zstd_stored_frame(content), 1000, content},
      {"checksum that does not match",
       zstd_stored_frame(content, {.checksum = true, .checksum_value = 0xDEADBEEF}), 5,
       content.substr(0, 5)},
      {"second frame is not read", zstd_stored_frame(content) + zstd_stored_frame("other"), 1000,
       content},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto frame = decode_first_frame(reader_of(row.input), row.keep, 1 << 20);
    ASSERT_TRUE(frame.has_value()) << frame.error().message;
    EXPECT_EQ(frame->head, row.head);
    EXPECT_EQ(frame->decoded_size, content.size());
  }
}

TEST(ZstdDecodeFirstFrame, RefusesWhatIsNoUsableFrame) {
  const std::string frame = zstd_stored_frame("MRS\x01\x00 content"s);
  // The first block header follows the magic, the descriptor and the 8-byte
  // content size; block type 3 is reserved.
  std::string reserved_block = frame;
  reserved_block[13] = static_cast<char>(reserved_block[13] | 0x06);
  struct Row {
    const char* label;
    std::string input;
    FrameError::Kind kind;
  };
  const std::vector<Row> rows = {
      {"empty input", "", FrameError::Kind::NotAFrame},
      {"other magic", "PK\x03\x04 not zstd at all", FrameError::Kind::NotAFrame},
      {"skippable frame first", zstd_skippable_frame("hidden") + frame,
       FrameError::Kind::NotAFrame},
      {"names a dictionary", zstd_stored_frame("content", {.dictionary_id = 7}),
       FrameError::Kind::Unsupported},
      {"cut short", frame.substr(0, frame.size() - 3), FrameError::Kind::Corrupt},
      {"reserved block type", reserved_block, FrameError::Kind::Corrupt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto decoded = decode_first_frame(reader_of(row.input), 16, 1 << 20);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, row.kind) << decoded.error().message;
  }
}

TEST(ZstdDecodeFirstFrame, StopsAtTheOutputLimit) {
  // 8 blocks of 128 KiB after a 5-byte head: 1 MiB + 5 bytes decoded.
  const std::string head = "MRS\x01\x00"s;
  const std::string frame = zstd_expanding_frame(head, 8);
  auto over = decode_first_frame(reader_of(frame), 5, 512 * 1024);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, FrameError::Kind::OutputLimit);

  auto under = decode_first_frame(reader_of(frame), 5, 1024 * 1024 + 6);
  ASSERT_TRUE(under.has_value()) << under.error().message;
  EXPECT_EQ(under->head, head);
  EXPECT_EQ(under->decoded_size, 1024u * 1024 + 5);
}

TEST(ZstdDecodeFirstFrame, PassesOnReadErrors) {
  Reader failing = [](std::span<char>) -> std::expected<std::size_t, std::string> {
    return std::unexpected(std::string("Input/output error"));
  };
  auto decoded = decode_first_frame(failing, 16, 1 << 20);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind, FrameError::Kind::Read);
  EXPECT_EQ(decoded.error().message, "Input/output error");
}

}  // namespace
}  // namespace quelt::zstd
