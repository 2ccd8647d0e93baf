#pragma once
// The file and console outputs of the logging pipeline. Both format events
// with format_event_line; they are thread-safe.

#include "log/encrypted_file_writer.h"
#include "log/log_line.h"
#include "platform/log.h"

namespace quelt {

// Hands each event's line (plain variant) to the shared writer through an
// EncryptedWriterGuard.
class FileLogOutput final : public log::Output {
 public:
  explicit FileLogOutput(SharedLogWriter writer) : writer_(std::move(writer)) {}
  void write(const log::Event& event) override;

 private:
  const SharedLogWriter writer_;
};

// Writes each event's line to standard error.
class ConsoleLogOutput final : public log::Output {
 public:
  explicit ConsoleLogOutput(LineStyle style) : style_(style) {}
  void write(const log::Event& event) override;

 private:
  const LineStyle style_;
};

}  // namespace quelt
