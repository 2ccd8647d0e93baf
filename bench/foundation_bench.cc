// redact_sensitive runs on nearly every logged URL, and most of them hold
// nothing to redact: that path must return the text without copying it and
// cost a few nanoseconds per byte, far below a text that needs redacting.

#include <benchmark/benchmark.h>

#include <string>

#include "foundation/redact.h"

namespace {

// A log-line-like text of about `size` bytes; `secret` makes its URL a
// subscription link with a token in the path and in the query.
std::string make_text(std::size_t size, bool secret) {
  std::string text = secret
                         ? "GET "
                           "https://panel.example.com/api/v1/client/subscribe/"
                           "0123456789abcdef?lang=zh-CN&token=0123456789abcdef"
                         : "GET https://panel.example.com/api/v1/user/info?lang=zh-CN&t=1700000000";
  while (text.size() < size) text += " status=200 elapsed_ms=42 route=direct";
  text.resize(size);
  return text;
}

void BM_RedactSensitiveNoMatch(benchmark::State& state) {
  const std::string text = make_text(static_cast<std::size_t>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(quelt::redact_sensitive(text).view().data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_RedactSensitiveMatch(benchmark::State& state) {
  const std::string text = make_text(static_cast<std::size_t>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(quelt::redact_sensitive(text).view().data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_RedactSensitiveNoMatch)->Arg(128)->Arg(1024)->Arg(16384);
BENCHMARK(BM_RedactSensitiveMatch)->Arg(128)->Arg(1024)->Arg(16384);

}  // namespace
