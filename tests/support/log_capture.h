#pragma once
// Captures log events for assertions. Constructing a LogCapture installs a
// capturing output; destroying it removes the output. Events from every
// thread are recorded, in the order they reached the output. The installed
// filter still applies (none is installed unless a test installs one).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace quelt::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every captured event, oldest first.
  std::vector<log::Event> events() const;
  // Every captured event rendered by render_line(), oldest first.
  std::vector<std::string> lines() const;
  // The rendered lines of the events with exactly this target, oldest first.
  std::vector<std::string> lines_of(std::string_view target) const;
  // Events whose message contains the substring.
  std::vector<log::Event> find(std::string_view message_part) const;
  // True when some rendered line contains the substring.
  bool contains(std::string_view line_part) const;
  void clear();

  // "LEVEL target: message k=v k=v", values as the event holds them.
  static std::string render_line(const log::Event& event);

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  log::OutputId id_;
};

}  // namespace quelt::testing
