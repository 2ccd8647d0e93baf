// Benchmarks of the engine module.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/clash_api_client.h"
#include "engine/engine_shared_state.h"
#include "engine/engine_spawn.h"
#include "engine/launched_processes.h"
#include "engine/ownership/small_file.h"
#include "engine/root_engine_record.h"
#include "engine/tun_log_tail.h"
#include "engine/tun_readiness.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/foreign_account.h"
#include "support/temp_dir.h"

// ---- Output capture: what the engine prints, through the readers into the
// recent-output buffer, against the bare cost of moving the same bytes
// through a pipe with `cat`. Goal: within 3x of the bare pipe.
namespace {

constexpr int kOutputLines = 100000;
constexpr std::size_t kOutputLineBytes = 200;  // with its "\n"

// A file of kOutputLines lines, made once per run and removed at exit;
// empty when it could not be written. A failure skips the benchmark rather
// than aborting, which would leave the folder behind.
const std::filesystem::path& engine_output_file() {
  static const quelt::testing::TempDir dir;
  static const std::filesystem::path path = [] {
    std::filesystem::path file = dir / "engine-output.log";
    std::string text;
    text.reserve(kOutputLines * kOutputLineBytes);
    for (int i = 0; i < kOutputLines; ++i) {
      std::string line = "time=\"2026-01-01T00:00:00Z\" level=info msg=\"[TCP] 127.0.0.1:" +
                         std::to_string(40000 + i % 20000) + " --> example.com:443 match ";
      line.resize(kOutputLineBytes - 1, 'x');
      text += line;
      text += '\n';
    }
    if (!quelt::fs::write_file_atomic(file, text)) return std::filesystem::path();
    return file;
  }();
  return path;
}

// `cat` of the output file, its standard output a pipe; none when it did
// not start.
std::optional<quelt::process::Child> spawn_cat(const std::filesystem::path& file) {
  auto cat =
      quelt::process::spawn({"cat", file.native()}, {.stdout_mode = quelt::process::Stdio::pipe()});
  if (!cat) return std::nullopt;
  return std::move(*cat);
}

void BM_EngineOutputIntoBuffer(benchmark::State& state) {
  const std::filesystem::path& file = engine_output_file();
  if (file.empty()) return state.SkipWithError("the output file could not be written");
  for (auto _ : state) {
    auto shared = std::make_shared<quelt::engine::SharedEngine>();
    auto cat = spawn_cat(file);
    auto out = cat ? cat->take_stdout() : std::nullopt;
    if (!out) {
      state.SkipWithError("cat did not start");
      break;
    }
    quelt::engine::read_engine_stream(std::move(*out), "mihomo", shared);
    if (!cat->wait() || shared->lock()->output.output_line_count != kOutputLines) {
      state.SkipWithError("the output was not read whole");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(std::filesystem::file_size(file)));
}
BENCHMARK(BM_EngineOutputIntoBuffer)->Unit(benchmark::kMillisecond);

void BM_CatThroughPipe(benchmark::State& state) {
  const std::filesystem::path& file = engine_output_file();
  if (file.empty()) return state.SkipWithError("the output file could not be written");
  for (auto _ : state) {
    auto cat = spawn_cat(file);
    auto out = cat ? cat->take_stdout() : std::nullopt;
    if (!out) {
      state.SkipWithError("cat did not start");
      break;
    }
    std::string chunk;
    bool read_whole = true;
    for (;;) {
      chunk.clear();
      auto got = out->read_some(chunk);
      if (!got) read_whole = false;
      if (!got || *got == 0) break;
      benchmark::DoNotOptimize(chunk.data());
    }
    if (!read_whole || !cat->wait()) {
      state.SkipWithError("the output was not read whole");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(std::filesystem::file_size(file)));
}
BENCHMARK(BM_CatThroughPipe)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- Control API clients: a cache hit of clash_api_client against the
// floor it is built on, one mutex acquisition plus a shared_ptr copy.
// Goal: within 2x of the floor.
namespace {

void BM_ClashApiClientHit(benchmark::State& state) {
  using namespace std::chrono_literals;
  benchmark::DoNotOptimize(quelt::engine::clash_api_client(3s));
  for (auto _ : state) {
    auto client = quelt::engine::clash_api_client(3s);
    benchmark::DoNotOptimize(client);
  }
}
BENCHMARK(BM_ClashApiClientHit);

void BM_MutexSharedPtrCopy(benchmark::State& state) {
  std::mutex mu;
  const auto shared = std::make_shared<int>(0);
  for (auto _ : state) {
    std::shared_ptr<int> copy;
    {
      std::lock_guard lock(mu);
      copy = shared;
    }
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_MutexSharedPtrCopy);

}  // namespace

// ---- TUN readiness: one pass's look at the helper log, at the size a pass
// reads at most (the log's last 1 MiB), against the 200 ms between passes.
// Goal: under 10 ms, so the look never eats the poll period.
namespace {

// Removed at exit with its folder; empty when it could not be written.
const std::filesystem::path& helper_log_file() {
  static const quelt::testing::TempDir dir;
  static const std::filesystem::path path = [] {
    std::filesystem::path file = dir / "helper.log";
    std::string text;
    for (int i = 0; text.size() < quelt::engine::kTunLogTailBytes; ++i) {
      text += "time=\"2026-01-01T00:00:00Z\" level=info msg=\"[TCP] 198.18.0.1:" +
              std::to_string(40000 + i % 20000) + " --> example.com:443 match DomainSuffix\"\n";
      if (i % 100 == 0) text += "level=warn msg=\"[Retrying] dns resolve timeout\"\n";
    }
    if (!quelt::fs::write_file_atomic(file, text)) return std::filesystem::path();
    return file;
  }();
  return path;
}

void BM_TunCheckHelperLogPass(benchmark::State& state) {
  if (helper_log_file().empty()) return state.SkipWithError("the helper log could not be written");
  quelt::runtime::Runtime runtime;
  quelt::geodata::GeoAssetEnsurer geo{quelt::geodata::GeoEnsureOptions{.prefixes = {}}};
  const quelt::engine::EngineContext context{.runtime = runtime, .geo = geo};
  // The root engine: a shell launched for the engine folder, alive throughout.
  const std::filesystem::path engine_dir = helper_log_file().parent_path() / "bench-engine";
  auto engine = quelt::process::spawn({"/bin/sh", "-c", "read line", "-d", engine_dir.string()},
                                      {.stdin_mode = quelt::process::Stdio::pipe()});
  if (!engine) {
    state.SkipWithError("the stand-in root engine did not start");
    return;
  }
  const auto launch = quelt::engine::observe_root_launch(engine->pid());
  // Until its arguments are laid out.
  for (int i = 0; i < 2000 && launch && !quelt::engine::launched_engine_runs(*launch, engine_dir);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const quelt::engine::TunLogSource source =
      quelt::engine::HelperLogSource{.log = helper_log_file(),
                                     .root = launch.value_or(quelt::engine::RootEngineLaunch{}),
                                     .engine_dir = engine_dir};
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(quelt::engine::tun_check_log_lines(source, "mihomo"));
    std::optional<std::string> hint;
    benchmark::DoNotOptimize(
        quelt::engine::classify_tun_failure(context, source, "mihomo", started, hint));
  }
}
BENCHMARK(BM_TunCheckHelperLogPass)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- The scan for the processes launched for an engine folder, as every
// stop runs it (twice) and every start before its engine: one pass over
// /proc among about 1,000 sleeping processes and the machine's own, one of
// them launched for the folder. The sleeping processes are the account's
// own, or (with root) another account's whose arguments repeat "-d" with
// absolute folders of the engine folder's name, reached through a symlink:
// none of them may cost more than a look at whose it is.
// BM_CommandLineReads is the floor beside the first: the same listing of
// /proc among the same kind of processes, and one read of each command
// line, nothing else. `per_1000_processes` is one pass's time per 1,000
// entries of /proc; `to_command_line_reads`, a scan's processor time over
// that of the floor's pass among the same processes (the account's own and
// root's cost one stat(2) and that read: goal within 1.5x).
namespace {

constexpr int kSleepingProcesses = 1000;
constexpr int kForeignFolderArguments = 16;

std::size_t process_entries() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++count;
  }
  return count;
}

// One pass of the floor: every process in /proc listed, as the scan lists
// them, and its command line read once; false when /proc cannot be listed.
bool read_every_command_line() {
  auto entries = quelt::fs::list_directory("/proc");
  if (!entries) return false;
  char command_line[2 * PATH_MAX + 64];
  for (const quelt::fs::DirEntry& entry : *entries) {
    if (entry.name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string path = "/proc/" + entry.name + "/cmdline";
    benchmark::DoNotOptimize(
        quelt::engine::read_small_file(path.c_str(), command_line, sizeof command_line));
  }
  return true;
}

// This thread's processor time: the scan and the floor run on one thread.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Starts kSleepingProcesses of the account's own into `sleeping`; false
// (the benchmark skipped) when one did not start.
bool start_sleeping(benchmark::State& state, std::vector<quelt::process::Child>& sleeping) {
  sleeping.reserve(kSleepingProcesses);
  for (int i = 0; i < kSleepingProcesses; ++i) {
    auto child =
        quelt::process::spawn({"/bin/sleep", "600"}, {.stdin_mode = quelt::process::Stdio::null()});
    if (!child) {
      state.SkipWithError("a sleeping process did not start");
      return false;
    }
    sleeping.push_back(std::move(*child));
  }
  return true;
}

void count_processes(benchmark::State& state) {
  const auto entries = static_cast<double>(process_entries());
  state.counters["processes"] = entries;
  state.counters["per_1000_processes"] = benchmark::Counter(
      entries / 1000, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Passes of the scan among the processes the caller keeps sleeping, then as
// many of the floor's for the ratio.
void measure_scan(benchmark::State& state) {
  // The folder is only named, never made: the scan reads command lines.
  const std::filesystem::path engine_dir =
      std::filesystem::temp_directory_path() /
      ("quelt-scan-bench-" + std::to_string(::getpid())) / "mihomo";
  auto engine = quelt::process::spawn({"/bin/sh", "-c", "read line", "-d", engine_dir.string()},
                                      {.stdin_mode = quelt::process::Stdio::pipe()});
  if (!engine) {
    state.SkipWithError("the process launched for the folder did not start");
    return;
  }
  const std::uint32_t uids[] = {quelt::process::real_uid()};
  const std::chrono::nanoseconds scan_start = thread_cpu_time();
  for (auto _ : state) {
    const auto found = quelt::engine::processes_launched_for(engine_dir, uids);
    if (!found || found->size() != 1) {
      state.SkipWithError("the scan did not find the one process launched for the folder");
      break;
    }
    benchmark::DoNotOptimize(found->data());
  }
  const std::chrono::nanoseconds scan_time = thread_cpu_time() - scan_start;
  const std::chrono::nanoseconds floor_start = thread_cpu_time();
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
    if (!read_every_command_line()) return state.SkipWithError("/proc cannot be listed");
  }
  const std::chrono::nanoseconds floor_time = thread_cpu_time() - floor_start;
  count_processes(state);
  if (floor_time.count() > 0) {
    state.counters["to_command_line_reads"] =
        static_cast<double>(scan_time.count()) / static_cast<double>(floor_time.count());
  }
}

void BM_ProcessesLaunchedFor(benchmark::State& state) {
  std::vector<quelt::process::Child> sleeping;
  if (!start_sleeping(state, sleeping)) return;
  measure_scan(state);
}
BENCHMARK(BM_ProcessesLaunchedFor)->Unit(benchmark::kMillisecond);

void BM_CommandLineReads(benchmark::State& state) {
  std::vector<quelt::process::Child> sleeping;
  if (!start_sleeping(state, sleeping)) return;
  for (auto _ : state) {
    if (!read_every_command_line()) {
      state.SkipWithError("/proc cannot be listed");
      break;
    }
  }
  count_processes(state);
}
BENCHMARK(BM_CommandLineReads)->Unit(benchmark::kMillisecond);

void BM_ProcessesLaunchedForBesideAnotherAccount(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("another account's processes need root");
    return;
  }
  // Their folders: "{dir}/link/theirs-N/mihomo", link -> real, all made.
  const quelt::testing::TempDir dir;
  constexpr int kFolders = 4;
  for (int i = 0; i < kFolders; ++i) {
    std::filesystem::create_directories(dir / "real" / ("theirs-" + std::to_string(i)) / "mihomo");
  }
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  std::vector<std::unique_ptr<quelt::testing::ForeignProcess>> sleeping;
  sleeping.reserve(kSleepingProcesses);
  for (int i = 0; i < kSleepingProcesses; ++i) {
    // A shell that stops itself waits with its arguments in view.
    std::vector<std::string> argv = {"/bin/sh", "-c", "kill -STOP $$", "sh"};
    const std::string folder =
        (dir / "link" / ("theirs-" + std::to_string(i % kFolders)) / "mihomo").string();
    for (int j = 0; j < kForeignFolderArguments; ++j) argv.insert(argv.end(), {"-d", folder});
    sleeping.push_back(
        std::make_unique<quelt::testing::ForeignProcess>(argv, quelt::testing::kSecondForeignUid));
    if (!sleeping.back()->available()) {
      state.SkipWithError("another account's process did not start");
      return;
    }
  }
  measure_scan(state);
}
BENCHMARK(BM_ProcessesLaunchedForBesideAnotherAccount)->Unit(benchmark::kMillisecond);

}  // namespace
