#pragma once
// libyaml's bare event parse of a text: every event read and dropped, no
// value built. It is the floor the YAML bridge is measured against; only
// benchmarks call it.

#include <benchmark/benchmark.h>
#include <time.h>
#include <yaml.h>

#include <cstddef>
#include <string_view>
#include <utility>

namespace quelt::bench {

// The number of events in the text, or 0 when it does not parse.
inline std::size_t count_libyaml_events(std::string_view text) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return 0;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  std::size_t events = 0;
  for (bool done = false; !done;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      events = 0;
      break;
    }
    done = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    ++events;
  }
  yaml_parser_delete(&parser);
  return events;
}

// Processor time of this process in seconds: the ratios below compare
// processor time, which other load on the machine disturbs far less than
// wall time.
inline double process_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Puts a benchmark's loop beside libyaml's bare parse of the same text. The
// bare parse runs before every iteration with the timer paused, so both are
// measured under the same load of the machine (a ratio against a baseline
// taken once moves with whatever else the machine does meanwhile); the
// counter "x_bare_parse" is the loop's processor time over the bare parses'.
// The bare parse keeps nothing, so what the work returns is dropped with the
// timer paused and outside that ratio; "x_bare_parse_with_drop" counts the
// dropping too.
//
//   BareParseRatio ratio(text);
//   for (auto _ : state) {
//     ratio.pace(state);
//     auto result = ... the work measured ...;
//     ratio.drop(state, result);
//   }
//   ratio.report(state);
class BareParseRatio {
 public:
  explicit BareParseRatio(std::string_view text) : text_(text) {}

  // Runs one bare parse, timer paused, and starts timing the iteration.
  void pace(benchmark::State& state) {
    state.PauseTiming();
    close_iteration();
    const double start = process_seconds();
    if (count_libyaml_events(text_) == 0) state.SkipWithError("bare parse failed");
    bare_ += process_seconds() - start;
    state.ResumeTiming();
    iteration_start_ = process_seconds();
  }

  // Ends timing the iteration and drops `result` (leaving it moved from),
  // timer paused.
  template <class Result>
  void drop(benchmark::State& state, Result& result) {
    state.PauseTiming();
    close_iteration();
    const double start = process_seconds();
    { const Result gone = std::move(result); }
    dropped_ += process_seconds() - start;
    state.ResumeTiming();
  }

  void report(benchmark::State& state) {
    close_iteration();
    if (bare_ <= 0) return;
    state.counters["x_bare_parse"] = measured_ / bare_;
    if (dropped_ > 0) state.counters["x_bare_parse_with_drop"] = (measured_ + dropped_) / bare_;
  }

 private:
  void close_iteration() {
    if (iteration_start_ > 0) measured_ += process_seconds() - iteration_start_;
    iteration_start_ = 0;
  }

  std::string_view text_;
  double bare_ = 0;
  double measured_ = 0;
  double dropped_ = 0;
  double iteration_start_ = 0;
};

}  // namespace quelt::bench
