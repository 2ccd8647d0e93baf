#pragma once
// Helpers of the logging tests: a reader of enciphered log files built from
// AES-ECB counter blocks (independent of the writer's CTR code), a transport
// that records envelopes, the payload of an envelope, standard-error capture.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/storage_secret.h"
#include "log/sentry_transport.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "support/temp_dir.h"

namespace quelt::testing {

// Bytes of the body of an enciphered log file (everything after the 8-byte
// magic) that start at body offset `offset`, deciphered.
inline std::string decipher_log_body(std::string_view body, std::uint64_t offset = 0) {
  const StorageKey key = storage_key_bytes();
  const StorageIv iv = storage_iv_bytes();
  std::uint64_t counter = 0;
  for (int i = 8; i < 16; ++i) counter = (counter << 8) | iv[static_cast<std::size_t>(i)];
  const std::uint64_t first = offset / 16;
  const std::size_t skip = static_cast<std::size_t>(offset % 16);
  std::string blocks;
  for (std::uint64_t j = first; (j - first) * 16 < skip + body.size(); ++j) {
    std::string block(reinterpret_cast<const char*>(iv.data()), 8);
    const std::uint64_t value = counter + j;
    for (int shift = 56; shift >= 0; shift -= 8) block += static_cast<char>(value >> shift);
    blocks += block;
  }
  auto stream = crypto::aes_ecb_encrypt(
      std::string_view(reinterpret_cast<const char*>(key.data()), 16), blocks);
  EXPECT_TRUE(stream.has_value());
  if (!stream) return {};
  std::string out(body);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= (*stream)[skip + i];
  return out;
}

// Splits after every line feed; a last piece without one is kept too.
inline std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.emplace_back(text);
      break;
    }
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Envelopes handed to the transports of one factory, shared with the test.
class EnvelopeRecord {
 public:
  void add(std::string envelope) {
    std::lock_guard lock(mu_);
    envelopes_.push_back(std::move(envelope));
  }
  std::vector<std::string> envelopes() const {
    std::lock_guard lock(mu_);
    return envelopes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> envelopes_;
};

class RecordingTransport final : public sentry::Transport {
 public:
  explicit RecordingTransport(std::shared_ptr<EnvelopeRecord> record)
      : record_(std::move(record)) {}
  void send_envelope(std::string envelope) override { record_->add(std::move(envelope)); }
  bool flush(std::chrono::milliseconds) override { return true; }
  void shutdown(std::chrono::milliseconds) override {}

 private:
  std::shared_ptr<EnvelopeRecord> record_;
};

// The event payload (third line) of an envelope.
inline json::Value envelope_payload(std::string_view envelope) {
  std::vector<std::string> lines = split_lines(envelope);
  EXPECT_EQ(lines.size(), 3u);
  if (lines.size() < 3) return {};
  auto payload = json::parse(lines[2]);
  EXPECT_TRUE(payload.has_value());
  return payload ? *payload : json::Value();
}

// Redirects file descriptor 2 into a temporary file for the object's life.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_ / "stderr") {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }

  // Everything written so far (restores standard error first).
  std::string text() {
    restore();
    return read_text_file(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

}  // namespace quelt::testing
