#pragma once
// libyaml's bare event parse of a text: every event read and dropped, no
// value built. It is the floor the YAML bridge is measured against; only
// benchmarks call it.

#include <benchmark/benchmark.h>
#include <time.h>
#include <yaml.h>

#include <cstddef>
#include <string_view>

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

// The fastest of a few bare parses of the text, in seconds, for a counter
// that puts a benchmark's time per iteration beside it.
inline double bare_parse_seconds(std::string_view text, int runs = 5) {
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    const double start = process_seconds();
    const std::size_t events = count_libyaml_events(text);
    const double took = process_seconds() - start;
    if (events == 0) return 0;
    if (i == 0 || took < best) best = took;
  }
  return best;
}

// Sets the counter "x_bare_parse" of a benchmark whose loop began at
// process_seconds() == start: its time per iteration over the bare parse's
// `bare` seconds.
inline void set_bare_parse_ratio(benchmark::State& state, double bare, double start) {
  const double took = process_seconds() - start;
  if (bare > 0 && state.iterations() > 0) {
    state.counters["x_bare_parse"] = took / static_cast<double>(state.iterations()) / bare;
  }
}

}  // namespace quelt::bench
