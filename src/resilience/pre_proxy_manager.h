#pragma once
// PreProxyManager: the local HTTP proxy hop ("http://127.0.0.1:{port}")
// through which the core reaches the operator's panel and other remote
// sources when going direct fails or is not wanted. One per core.
//
// The hop is served in one of two modes:
//  - standalone: a second engine of the manager's own (its private engine
//    manager, which never speaks for the process-wide TUN state), running
//    the active pre-proxy node with its mixed port on the standalone port;
//  - integrated: while the main engine runs, its configuration carries the
//    pre-proxy nodes and a listener on standalone port + 1; the manager then
//    only points at that listener.
//
// The manager holds the configuration, the two ports, the failure
// accounting (three failures in a row move to the next node, or give the hop
// up as "degraded" when there is no other node; callers then go direct) and
// the mode flags. It keeps the process-wide pre-proxy URL slot
// (publish_pre_proxy_url) up to date for code that has no core at hand.
//
// Thread safety: every operation may be called from any thread. Engine work
// (state, stop, start) blocks the caller until it has finished; the waits
// after a standalone start and before the standalone engine's clean-up are
// sleeps of the calling thread. Never call the operations that drive the
// engine from a task of the core's runtime.
//
// With no standalone binary (the default: nothing sets one but tests), the
// standalone engine is never launched: the hop serves in integrated mode
// only and ends degraded whenever the main engine stops.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_context.h"
#include "engine/engine_error.h"
#include "engine/engine_manager.h"
#include "foundation/core_error.h"
#include "foundation/named_lock.h"
#include "node/standard_node.h"
#include "resilience/pre_proxy_config.h"

namespace quelt::resilience {

// Listen port of the standalone engine, set by the first configuration with
// nodes; the integrated listener is this + 1.
inline constexpr std::uint16_t kDefaultStandalonePort = 2090;

// A port the kernel hands out free on 127.0.0.1 at this moment (bound to
// port 0 and closed again); none when nothing can be bound.
[[nodiscard]] std::optional<std::uint16_t> free_loopback_port();

struct PreProxyOptions {
  // Port the first configuration with nodes sets when none is set yet.
  std::uint16_t default_standalone_port = kDefaultStandalonePort;
  // After a standalone start, before the first request: the engine's
  // listener and its tunnel to the node get ready.
  std::chrono::milliseconds tunnel_ready_wait{1000};
  // Before the standalone engine is cleaned up after the main engine took
  // over: requests still running through it finish.
  std::chrono::milliseconds cleanup_wait{2000};
  // The standalone engine's own control API port, chosen at each start
  // (never the main engine's).
  std::function<std::optional<std::uint16_t>()> pick_api_port = &free_loopback_port;
};

class PreProxyManager {
 public:
  // A manager at its start values: disabled, no nodes, ports 0, no flag set,
  // no binary, no data directory. Fails only when the engine manager for
  // the program's default engine kind cannot be made. The context (and the
  // runtime and ensurer it borrows) must outlive the manager.
  [[nodiscard]] static std::expected<std::unique_ptr<PreProxyManager>, engine::EngineError> create(
      std::shared_ptr<const engine::EngineContext> context, PreProxyOptions options = {});

  PreProxyManager(const PreProxyManager&) = delete;
  PreProxyManager& operator=(const PreProxyManager&) = delete;

  // Replaces the configuration with the document `json_text` (a reader
  // failure keeps the old one: CoreError::internal "config_parse_failed").
  // Enabled with nodes: sets the standalone port when unset. Otherwise:
  // leaves integrated mode (integrated port 0). Publishes nothing and leaves
  // the standalone engine alone. "internal_lock_poisoned" on a poisoned lock.
  [[nodiscard]] std::expected<void, CoreError> apply_config(std::string_view json_text);

  [[nodiscard]] bool is_enabled();
  // Enabled and forced: callers then ask get_proxy_url_forced.
  [[nodiscard]] bool is_forced();
  [[nodiscard]] bool has_standalone_binary();
  // 0 when unset.
  [[nodiscard]] std::uint16_t standalone_port();
  // The integrated port in integrated mode, else the standalone port; none
  // when that is 0.
  [[nodiscard]] std::optional<std::uint16_t> current_port();

  // The hop's URL when enabled, up (standalone started or integrated), not
  // degraded and with a port; else none.
  [[nodiscard]] std::optional<std::string> get_proxy_url();
  // The same, ignoring the degraded mark.
  [[nodiscard]] std::optional<std::string> get_proxy_url_forced();
  // True when the standalone engine should be (re)started before the next
  // request: enabled, nodes, not started, not degraded, not integrated.
  [[nodiscard]] bool needs_restart();

  // One request through the hop failed. The third failure in a row selects
  // the next node (clearing `started`) or, with one node, marks degraded.
  void report_failure();
  // One request through the hop succeeded: resets the failure count and
  // leaves the degraded state.
  void report_success();

  // The pre-proxy nodes for the main engine's configuration: converted,
  // unsupported ones left out, repeated names dropped (first one wins).
  [[nodiscard]] std::vector<node::StandardNode> integration_nodes();

  // The main engine is about to start with the nodes folded in: integrated
  // with port 0 (the URL is none meanwhile); a standalone engine that was
  // started or is starting or running is stopped.
  void prepare_integration();
  // The main engine now serves the hop on `preproxy_port`: resets the
  // degraded mark and the failure count, publishes the integrated URL, then
  // cleans a still-running standalone engine up after the clean-up wait.
  void mark_integrated(std::uint16_t preproxy_port);
  // The main engine's start was abandoned by an unexpected fault: leaves
  // integrated mode and publishes none, without engine work.
  void abandon_integration();
  [[nodiscard]] bool integrated() const { return integrated_.load(); }

  // The standalone engine on the active node. Failure texts:
  // "internal_lock_poisoned", "engine_preproxy_failed",
  // "本端无独立前置代理二进制" (no binary set), "engine_binary_missing" (not a
  // regular executable file), "config_generate_failed". The two binary
  // failures mark the hop degraded.
  [[nodiscard]] std::expected<void, std::string> start_engine();
  // Stops the standalone engine and starts it again (on the node
  // report_failure may have moved to); "engine_preproxy_failed" when the
  // stop fails, and then nothing is started.
  [[nodiscard]] std::expected<void, std::string> restart_engine();
  // The main engine stopped, or failed to start, while integrated: the
  // standalone engine takes over, or the hop is marked degraded when there
  // is no standalone binary.
  void switch_to_standalone();

  // Where the standalone engine's binary lies; empty (the default): none on
  // this installation. Set by tests only.
  void set_binary(std::string path);
  // The directory under which the standalone engine keeps its files
  // ("{dir}/preproxy"). Set by tests only.
  void set_data_dir(std::string dir);

  // Read-only views for tests and log lines.
  [[nodiscard]] std::uint32_t node_index() const { return node_index_.load(); }
  [[nodiscard]] bool started() const { return started_.load(); }
  [[nodiscard]] bool degraded() const { return degraded_.load(); }
  [[nodiscard]] std::uint32_t fail_count() const { return fail_count_.load(); }
  // The running standalone engine's state.
  [[nodiscard]] engine::EngineState engine_state();

 private:
  PreProxyManager(std::unique_ptr<engine::EngineManager> engine, PreProxyOptions options);

  void mark_degraded();
  void publish_current_url();
  // start_engine's steps after the checks of the node list.
  std::expected<void, std::string> launch_standalone(const PreProxyNode& active,
                                                     const node::StandardNode& converted);

  const PreProxyOptions options_;

  Cell<std::string> binary_;                             // "binary"
  Cell<std::string> data_dir_;                           // "data_dir"
  Cell<PreProxyConfig> config_;                          // "config"; taken before the port cells
  Cell<std::unique_ptr<engine::EngineManager>> engine_;  // "engine"; serialises engine work
  Cell<std::uint16_t> standalone_port_;                  // 0: unset
  Cell<std::uint16_t> integrated_port_;                  // 0: unset

  // Each read and written on its own; no two change as one step.
  std::atomic<std::uint32_t> fail_count_{0};  // consecutive failures through the hop
  std::atomic<std::uint32_t> node_index_{0};  // written while config_ is held
  std::atomic<bool> degraded_{false};         // given up: callers go direct
  std::atomic<bool> started_{false};          // the standalone engine is up
  std::atomic<bool> integrated_{false};       // the main engine carries the hop
};

}  // namespace quelt::resilience
