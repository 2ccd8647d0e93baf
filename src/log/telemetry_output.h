#pragma once
// The telemetry output of the logging pipeline: an ERROR event becomes a
// message event (the log message as its text, the target as its logger, the
// fields as its "log fields" context, text fields redacted first); a WARN or
// INFO event becomes a breadcrumb (type "log", the target as category, the
// fields as data); DEBUG and TRACE events are not passed on. While the slot
// holds no enabled client it does nothing. Thread-safe.

#include "log/telemetry.h"
#include "platform/json.h"
#include "platform/log.h"

namespace quelt {

class TelemetryLogOutput final : public log::Output {
 public:
  // `telemetry` must outlive the output.
  explicit TelemetryLogOutput(TelemetryGuard& telemetry) : telemetry_(telemetry) {}
  void write(const log::Event& event) override;

 private:
  TelemetryGuard& telemetry_;
};

// A log field as a JSON value: numbers and booleans keep their kind, texts
// stay texts (NaN and infinities too).
json::Value field_json(const log::Field& field);

}  // namespace quelt
