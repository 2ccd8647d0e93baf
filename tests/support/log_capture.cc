/*
 * Records each log event that reaches its output in a mutex-guarded vector and answers queries
 * over copies of it. The constructor hands the shared sink to the log library and keeps the
 * returned id, which the destructor uses to remove it. Each query takes a snapshot under the lock,
 * then filters or renders outside it.
 */
#include "support/log_capture.h"

#include <mutex>
#include <utility>

namespace quelt::testing {

class LogCapture::Sink : public log::Output {
 public:
  void write(const log::Event& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }

  std::vector<log::Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<log::Event> events_;  // guarded by mu_
};

// sink_ is declared before id_, so it is already built when add_output receives it.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), id_(log::add_output(sink_)) {}

LogCapture::~LogCapture() { log::remove_output(id_); }

std::vector<log::Event> LogCapture::events() const { return sink_->events(); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const auto& event : sink_->events()) out.push_back(render_line(event));
  return out;
}

std::vector<std::string> LogCapture::lines_of(std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& event : sink_->events()) {
    if (event.target == target) out.push_back(render_line(event));
  }
  return out;
}

std::vector<log::Event> LogCapture::find(std::string_view message_part) const {
  std::vector<log::Event> out;
  // Moving out is harmless: events() returned a copy, so the stored events stay intact.
  for (auto& event : sink_->events()) {
    if (event.message.find(message_part) != std::string::npos) out.push_back(std::move(event));
  }
  return out;
}

bool LogCapture::contains(std::string_view line_part) const {
  for (const auto& line : lines()) {
    if (line.find(line_part) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() { sink_->clear(); }

// For example, target "net", message "open" and one field k=v render as "LEVEL net: open k=v".
std::string LogCapture::render_line(const log::Event& event) {
  std::string line(log::level_name(event.level));
  line += ' ';
  line += event.target;
  line += ": ";
  line += event.message;
  for (const auto& field : event.fields) {
    line += ' ';
    line += field.key;
    line += '=';
    line += field.text;
  }
  return line;
}

}  // namespace quelt::testing
