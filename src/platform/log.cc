#include "platform/log.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace quelt::log {
namespace {

struct Installed {
  OutputId id;
  std::shared_ptr<Output> output;
};

// One immutable view of the registry. emit() takes a reference to the
// current view and works on it without any lock, so a slow output never
// blocks other threads' install/remove calls; a change builds a new view.
struct Registry {
  std::vector<Installed> outputs;
  std::shared_ptr<const Filter> filter;
};

class State {
 public:
  std::shared_ptr<const Registry> snapshot() const {
    std::lock_guard lock(mu_);
    return current_;
  }

  OutputId add(std::shared_ptr<Output> output) {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<Registry>(*current_);
    const OutputId id = ++last_id_;
    next->outputs.push_back({id, std::move(output)});
    current_ = std::move(next);
    return id;
  }

  void remove(OutputId id) {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<Registry>(*current_);
    std::erase_if(next->outputs, [id](const Installed& o) { return o.id == id; });
    current_ = std::move(next);
  }

  void set_filter(std::shared_ptr<const Filter> filter) {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<Registry>(*current_);
    next->filter = std::move(filter);
    current_ = std::move(next);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Registry> current_ = std::make_shared<Registry>();  // guarded by mu_
  OutputId last_id_ = 0;                                                    // guarded by mu_
};

State& state() {
  // Never destroyed: threads may still log while static destructors run.
  static State* const s = new State();
  return *s;
}

// Set while this thread is inside an output's write(). An output that logs
// (directly or through a library wrapper it calls) would otherwise recurse
// into itself; such events are dropped.
thread_local bool tl_in_output = false;

bool passes(const Registry& reg, Level level, std::string_view target) {
  return reg.filter == nullptr || reg.filter->enabled(level, target);
}

std::string format_integer(auto v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 32 bytes hold any 64-bit integer
  return std::string(buf, end);
}

// Rust's Display of f64: the shortest digits that read back to the same
// value, always written out positionally (no exponent), "-0" for negative
// zero, "NaN", "inf" and "-inf".
std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";

  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;  // 64 bytes hold any shortest scientific form
  std::string_view sci(buf, static_cast<size_t>(end - buf));

  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // value = 0.digits × 10^(exponent + 1); point_pos = digits before the point.
  const int point_pos = exponent + 1;
  const int n = static_cast<int>(digits.size());
  if (point_pos <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point_pos), '0');
    out += digits;
  } else if (point_pos >= n) {
    out += digits;
    out.append(static_cast<size_t>(point_pos - n), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point_pos));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(point_pos));
  }
  return out;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

Field::Field(std::string_view k, long long v)
    : key(k), kind(Kind::Integer), text(format_integer(v)) {}

Field::Field(std::string_view k, unsigned long long v)
    : key(k), kind(Kind::Unsigned), text(format_integer(v)) {}

Field::Field(std::string_view k, double v) : key(k), kind(Kind::Float), text(format_float(v)) {}

OutputId add_output(std::shared_ptr<Output> output) { return state().add(std::move(output)); }

void remove_output(OutputId id) { state().remove(id); }

void set_filter(std::shared_ptr<const Filter> filter) { state().set_filter(std::move(filter)); }

bool enabled(Level level, std::string_view target) {
  if (tl_in_output) return false;
  const auto reg = state().snapshot();
  return !reg->outputs.empty() && passes(*reg, level, target);
}

void emit(Event event) {
  if (tl_in_output) return;
  const auto reg = state().snapshot();
  if (reg->outputs.empty() || !passes(*reg, event.level, event.target)) return;
  tl_in_output = true;
  for (const auto& installed : reg->outputs) {
    // An output's failure must not take the caller down with it.
    try {
      installed.output->write(event);
    } catch (...) {
    }
  }
  tl_in_output = false;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields) {
  if (!enabled(level, target)) return;
  emit(Event{.level = level,
             .target = std::string(target),
             .message = std::string(message),
             .fields = std::move(fields)});
}

void flush() {
  if (tl_in_output) return;
  const auto reg = state().snapshot();
  tl_in_output = true;
  for (const auto& installed : reg->outputs) {
    try {
      installed.output->flush();
    } catch (...) {
    }
  }
  tl_in_output = false;
}

}  // namespace quelt::log
