// engine-double: a stand-in for the mihomo engine, for tests and demos.
// Started the way mihomo is started ("-f - -d DIR", the configuration on
// standard input), it serves the control API and a working mixed port that
// forwards directly. "-v" prints a version line. Knobs (ENGINE_DOUBLE_*
// environment variables, see knobs.h) make it fail in scripted ways.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "control_api.h"
#include "engine_log.h"
#include "engine_state.h"
#include "knobs.h"
#include "mixed_port.h"
#include "socket_util.h"
#include "version.h"

namespace engine_double {
namespace {

struct Arguments {
  std::optional<std::string> config_file;  // "-" for standard input
  std::optional<std::string> home_dir;
  bool version = false;
};

// Go's flag package: "-f x", "-f=x", "--f x" all work; an unknown flag is a
// usage error (exit 2).
std::expected<Arguments, std::string> parse_arguments(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag.starts_with("--")) flag.erase(0, 1);
    std::optional<std::string> value;
    if (const std::size_t eq = flag.find('='); eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    }
    if (flag == "-v") {
      args.version = true;
      continue;
    }
    if (flag != "-f" && flag != "-d")
      return std::unexpected("flag provided but not defined: " + flag);
    if (!value) {
      if (i + 1 >= argc) return std::unexpected("flag needs an argument: " + flag);
      value = argv[++i];
    }
    (flag == "-f" ? args.config_file : args.home_dir) = *value;
  }
  return args;
}

std::optional<std::string> read_config_text(const Arguments& args) {
  if (args.config_file == "-") {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  const std::filesystem::path file =
      args.config_file ? std::filesystem::path(*args.config_file)
                       : std::filesystem::path(args.home_dir.value_or(".")) / "config.yaml";
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts the control API after the knob's delay, on a thread of its own, so
// that a late API does not hold up the rest of the start. cancel() ends the
// wait early.
class DelayedApiStart {
 public:
  DelayedApiStart(ControlApi& api, EngineLog& log, const EngineConfig& config,
                  std::chrono::milliseconds delay)
      : thread_([this, &api, &log, host = config.controller_host, port = config.controller_port,
                 delay] {
          {
            std::unique_lock lock(mu_);
            if (cv_.wait_for(lock, delay, [this] { return cancelled_; })) return;
          }
          const auto bound = api.start(host, port);
          if (bound) {
            log.info("RESTful API listening at: " + join_host_port(host, *bound));
          } else {
            log.error("External controller listen error: " + bound.error());
          }
        }) {}

  ~DelayedApiStart() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;  // guarded by mu_
  std::thread thread_;
};

void start_mixed_port(MixedPort& mixed, EngineLog& log, std::uint16_t port) {
  const auto bound = mixed.start(port);
  if (bound) {
    log.info("Mixed(http+socks) proxy listening at: " + join_host_port("127.0.0.1", *bound));
  } else {
    log.error("Start Mixed(http+socks) server error: " + bound.error());
  }
}

// The `listeners` entries of the mixed kind, each served like the mixed
// port; other kinds are ignored. Configuration reloads leave them alone.
std::vector<std::unique_ptr<MixedPort>> start_mixed_listeners(const EngineConfig& config,
                                                              EngineLog& log) {
  std::vector<std::unique_ptr<MixedPort>> started;
  for (const ListenerEntry& listener : config.listeners) {
    if (listener.type != "mixed") continue;
    auto port = std::make_unique<MixedPort>(log);
    const auto bound = port->start(listener.port, listener.listen);
    if (!bound) {
      log.error("Start Mixed(http+socks)[" + listener.name + "] server error: " + bound.error());
      continue;
    }
    log.info("Mixed(http+socks)[" + listener.name +
             "] proxy listening at: " + join_host_port(listener.listen, *bound));
    started.push_back(std::move(port));
  }
  return started;
}

// Waits for SIGTERM/SIGINT (blocked in every thread, see run()) or for the
// exit deadline. Returns the exit code.
int wait_for_end(const sigset_t& signals, const Knobs& knobs, EngineLog& log) {
  const auto deadline = Clock::now() + knobs.exit_after;
  for (;;) {
    siginfo_t info{};
    int signal_number = 0;
    if (!knobs.exit_code) {
      signal_number = ::sigwaitinfo(&signals, &info);
    } else {
      const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec timeout{.tv_sec = static_cast<time_t>(ns / 1'000'000'000),
                             .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
      signal_number = ::sigtimedwait(&signals, &info, &timeout);
      if (signal_number < 0 && errno == EAGAIN) return *knobs.exit_code;
    }
    if (signal_number > 0) {
      log.warning(std::string("received signal ") +
                  (signal_number == SIGTERM ? "terminated" : "interrupt") + ", shutting down");
      return 0;
    }
  }
}

int run(int argc, char** argv) {
  // A reader that went away must not kill us mid-write; sockets use
  // MSG_NOSIGNAL anyway, standard output does not.
  ::signal(SIGPIPE, SIG_IGN);

  const auto args = parse_arguments(argc, argv);
  if (!args) {
    std::fprintf(stderr, "%s\nUsage of mihomo:\n  -d string\n  -f string\n  -v\n",
                 args.error().c_str());
    return 2;
  }
  if (args->version) {
    std::printf("Mihomo Meta %s linux amd64 with go1.22.0 (quelt engine-double)\n", kEngineVersion);
    return 0;
  }

  // The whole configuration is read before anything is printed: the parent
  // writes all of it before it reads our output.
  const auto text = read_config_text(*args);

  // Signals are taken by wait_for_end only; every thread started later
  // inherits this mask.
  const auto knobs = read_knobs([](const char* name) { return std::getenv(name); });
  if (!knobs) {
    std::fprintf(stderr, "engine-double: %s\n", knobs.error().c_str());
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  if (knobs->ignore_sigterm) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    sigaddset(&signals, SIGTERM);
  }
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  EngineLog log;
  if (args->home_dir) {
    std::error_code ignored;
    std::filesystem::create_directories(*args->home_dir, ignored);
  }
  log.info("Start initial configuration in progress");
  const auto started = Clock::now();
  if (!text) {
    log.fatal("Parse config error: open " + args->config_file.value_or("config.yaml") +
              ": no such file or directory");
    return 1;
  }
  auto config = parse_config(*text);
  if (!config) {
    log.fatal("Parse config error: " + config.error());
    return 1;
  }
  log.set_level(config->log_level);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  log.info("Initial configuration complete, total time: " + std::to_string(took.count()) + "ms");
  for (const std::string& line : knobs->extra_output) log.raw(line);

  EngineState state(*config, *knobs);
  ScriptedStatuses script(knobs->script);
  MixedPort mixed(log);
  std::mutex reload_mu;
  std::uint16_t mixed_port_in_force = config->mixed_port;  // guarded by reload_mu
  ControlApi api(state, log, script,
                 ControlApiHooks{
                     .reloaded =
                         [&](const EngineConfig& reloaded) {
                           log.set_level(reloaded.log_level);
                           std::lock_guard lock(reload_mu);
                           if (reloaded.mixed_port == mixed_port_in_force) return;
                           mixed_port_in_force = reloaded.mixed_port;
                           mixed.stop();
                           if (reloaded.mixed_port != 0)
                             start_mixed_port(mixed, log, reloaded.mixed_port);
                         },
                     .close_connections = [&mixed] { mixed.close_connections(); },
                 },
                 ControlApiTuning{.delay_pause = knobs->delay_pause,
                                  .answer_pause = knobs->answer_pause,
                                  .answer_hold = knobs->answer_hold,
                                  .workers = knobs->api_workers});

  std::optional<DelayedApiStart> api_start;
  if (config->has_controller) api_start.emplace(api, log, *config, knobs->api_delay);
  if (config->mixed_port != 0) start_mixed_port(mixed, log, config->mixed_port);
  std::vector<std::unique_ptr<MixedPort>> listeners = start_mixed_listeners(*config, log);

  const int code = wait_for_end(signals, *knobs, log);
  // mihomo ends at once on a signal. An orderly stop of the control API
  // would first wait out every client's idle keep-alive connection (a
  // second), so the process ends here; the log is written unbuffered and
  // nothing else is kept.
  std::_Exit(code);
}

}  // namespace
}  // namespace engine_double

int main(int argc, char** argv) { return engine_double::run(argc, argv); }
