#include "platform/zstd.h"

// The checksum switch is one of the decoder's "experimental" parameters; it
// is an enumerator passed to a stable function, so no unstable symbol is
// linked.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace quelt::zstd {
namespace {

constexpr unsigned char kFrameMagic[] = {0x28, 0xB5, 0x2F, 0xFD};
// Large enough for any frame header (ZSTD_FRAMEHEADERSIZE_MAX).
constexpr std::size_t kHeaderBytes = 18;

struct DctxDeleter {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

FrameError failure(FrameError::Kind kind, std::string message) {
  return FrameError{kind, std::move(message)};
}

}  // namespace

std::expected<FrameStart, FrameError> decode_first_frame(const Reader& read, std::size_t keep,
                                                         std::uint64_t output_limit) {
  std::vector<char> input(ZSTD_DStreamInSize());
  std::size_t filled = 0;
  bool at_end = false;
  auto pull = [&]() -> std::expected<void, FrameError> {
    auto got = read(std::span<char>(input.data() + filled, input.size() - filled));
    if (!got) return std::unexpected(failure(FrameError::Kind::Read, got.error()));
    if (*got == 0) at_end = true;
    filled += *got;
    return {};
  };

  // The header decides before any block is decoded.
  while (!at_end && filled < kHeaderBytes) {
    if (auto pulled = pull(); !pulled) return std::unexpected(pulled.error());
  }
  if (filled < sizeof kFrameMagic || !std::equal(std::begin(kFrameMagic), std::end(kFrameMagic),
                                                 reinterpret_cast<unsigned char*>(input.data()))) {
    return std::unexpected(failure(FrameError::Kind::NotAFrame, "not a zstd frame"));
  }
  if (ZSTD_getDictID_fromFrame(input.data(), filled) != 0) {
    return std::unexpected(failure(FrameError::Kind::Unsupported, "frame needs a dictionary"));
  }

  std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx(ZSTD_createDCtx());
  if (!dctx) return std::unexpected(failure(FrameError::Kind::Corrupt, "out of memory"));
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_forceIgnoreChecksum, ZSTD_d_ignoreChecksum);

  FrameStart start;
  std::vector<char> output(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{input.data(), filled, 0};
  for (;;) {
    if (in.pos == in.size && !at_end) {
      filled = 0;
      if (auto pulled = pull(); !pulled) return std::unexpected(pulled.error());
      in = ZSTD_inBuffer{input.data(), filled, 0};
    }
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    std::size_t rest = ZSTD_decompressStream(dctx.get(), &out, &in);
    if (ZSTD_isError(rest)) {
      auto kind = ZSTD_getErrorCode(rest) == ZSTD_error_frameParameter_windowTooLarge
                      ? FrameError::Kind::Unsupported
                      : FrameError::Kind::Corrupt;
      return std::unexpected(failure(kind, ZSTD_getErrorName(rest)));
    }
    if (start.head.size() < keep) {
      start.head.append(output.data(), std::min(out.pos, keep - start.head.size()));
    }
    start.decoded_size += out.pos;
    if (rest == 0) return start;  // the frame ended; what follows it is not read
    if (start.decoded_size >= output_limit) {
      return std::unexpected(
          failure(FrameError::Kind::OutputLimit, "decoded output over the limit"));
    }
    // No input left and the decoder could not even fill its output: the
    // frame was cut short.
    if (at_end && in.pos == in.size && out.pos < out.size) {
      return std::unexpected(failure(FrameError::Kind::Corrupt, "frame is truncated"));
    }
  }
}

}  // namespace quelt::zstd
