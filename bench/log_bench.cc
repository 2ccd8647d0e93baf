// Every log line of every process goes through the file writer, which takes
// a file lock, reads the file's size and, for an enciphered file, builds the
// cipher and seeks the keystream afresh for each line. Appending 100,000
// lines of about 200 bytes enciphered should cost at most three times as
// much as appending them plain.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "log/encrypted_file_writer.h"

namespace {

constexpr int kLines = 100'000;

std::string make_line() {
  std::string line =
      "2024-05-10 12:34:56.789 [INFO] [engine] 节点切换完成 node=\"HK-01 | 1.5x\" group=Proxy "
      "elapsed_ms=42 route=direct";
  while (line.size() < 199) line += " k=v";
  line.resize(199);
  return line + "\n";
}

void BM_AppendLines(benchmark::State& state, bool plaintext) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "quelt-log-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  quelt::Cell<std::optional<quelt::StartupExtras>> extras;
  const std::string line = make_line();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A file of its own per round: same date, so no round sweeps another's away.
    const std::string prefix = "bench" + std::to_string(round++);
    quelt::EncryptedFileWriter writer({.log_dir = dir,
                                       .prefix = prefix,
                                       .plaintext = plaintext,
                                       .today = [] { return std::string("20240510"); },
                                       .current_prefix = [prefix] { return prefix; },
                                       .extras = &extras});
    state.ResumeTiming();
    for (int i = 0; i < kLines; ++i) {
      if (!writer.write(line)) {
        state.SkipWithError("write failed");
        break;
      }
    }
    state.PauseTiming();
    std::filesystem::remove(dir / (prefix + "-20240510.log"));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.SetBytesProcessed(state.iterations() * kLines * static_cast<std::int64_t>(line.size()));
  std::filesystem::remove_all(dir);
}

void BM_AppendLinesPlain(benchmark::State& state) { BM_AppendLines(state, true); }
void BM_AppendLinesEnciphered(benchmark::State& state) { BM_AppendLines(state, false); }

BENCHMARK(BM_AppendLinesPlain)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AppendLinesEnciphered)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
