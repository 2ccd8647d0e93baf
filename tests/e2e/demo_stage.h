#pragma once
// The world one demo run plays in, made fresh and taken down at the end:
// - a temporary HOME (the program's data directory is ~/.quelt-cli);
// - a directory first on PATH holding the stand-in engine as `mihomo` and a
//   `sudo` that runs its command as it is (the run needs no privilege and
//   the machine may have no sudo);
// - a local page server, a local delay-test probe, and a V2Board-style
//   panel stand-in whose account's subscription holds two nodes, each on a
//   local listener of its own (on 127.0.0.2: the configuration generator
//   drops nodes on 127.0.0.1 or localhost as placeholder entries);
// - a settings server holding the operator's settings document, naming
//   that panel and that probe; the program is pointed at it, and given a
//   built-in document without a device guard, through its environment;
// - free local ports and the engine's path, seeded through the legacy plain
//   settings file "config.json", so the program never falls back to
//   matching engines by name alone.
//
// Destroying the stage ends every process the run started (the program and
// its detached engine included, found by the run's HOME) and removes the
// directory.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_server.h"
#include "support/panel_stand_in.h"
#include "support/temp_dir.h"

namespace quelt::demo {

// The programs a run needs, as built.
struct DemoPrograms {
  std::filesystem::path cli{};     // the quelt-cli executable
  std::filesystem::path engine{};  // the stand-in engine
};

class DemoStage {
 public:
  // The stage set up, or what could not be set up: set_up(), then
  // claim_standby_ports().
  static std::expected<std::unique_ptr<DemoStage>, std::string> create(DemoPrograms programs);
  // The stage set up without the claim of the standby engine's ports, so
  // that a run can know what it made before it waits, and so that a road in
  // a network of its own, where no other run reaches those ports, need not
  // wait.
  static std::expected<std::unique_ptr<DemoStage>, std::string> set_up(DemoPrograms programs);
  // Waits while another end-to-end run on the machine (of any build
  // directory or account) holds the standby engine's ports, then holds them
  // for the rest of the process's life; a wait past a second is said on
  // standard output, once. The error when the wait's limit passes first.
  [[nodiscard]] static std::expected<void, std::string> claim_standby_ports();
  ~DemoStage();
  DemoStage(const DemoStage&) = delete;
  DemoStage& operator=(const DemoStage&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path data_dir() const { return home() / ".quelt-cli"; }
  std::filesystem::path engine_path() const { return root() / "bin" / "mihomo"; }
  const std::filesystem::path& cli() const { return programs_.cli; }

  std::uint16_t proxy_port() const { return proxy_port_; }
  std::uint16_t api_port() const { return api_port_; }
  const std::vector<std::string>& node_names() const { return node_names_; }
  // The subscription serves nodes of these names (raw in the share links'
  // fragments, so percent-encoded as a link would carry them) from now on.
  void set_node_names(std::vector<std::string> names);
  // The account the panel stand-in knows.
  static constexpr std::string_view kEmail = "demo@example.com";
  static constexpr std::string_view kPassword = "demo-password";

  std::string page_url() const { return page_server_.url("/"); }
  std::string panel_url() const { return panel_.url(); }
  // The panel stand-in itself, to change the account or the nodes it serves.
  testing::PanelStandIn& panel() { return panel_; }
  static constexpr std::string_view kPageText = "hello from the quelt demo page\n";
  // Requests the page server has answered so far.
  std::size_t page_requests() const { return page_server_.requests().size(); }

  std::string settings_url() const { return settings_server_.url("/cli.quelt"); }

  // The program's environment: HOME, PATH with the stage's programs first,
  // the operator's settings from the stage, and telemetry off.
  std::vector<std::pair<std::string, std::string>> program_env() const;
  // "HOME=...": the entry every process of the run carries.
  std::string run_marker() const { return "HOME=" + home().string(); }

  // The run's processes still alive, other than `except`.
  std::vector<pid_t> running_processes(pid_t except = -1) const;

 private:
  explicit DemoStage(DemoPrograms programs);
  [[nodiscard]] std::expected<void, std::string> write_programs() const;
  [[nodiscard]] std::expected<void, std::string> seed_ports() const;

  DemoPrograms programs_;
  testing::TempDir root_;
  testing::HttpServer page_server_;
  std::uint16_t proxy_port_ = 0;
  std::uint16_t api_port_ = 0;
  std::vector<std::string> node_names_{"local-a", "local-b"};
  testing::HttpServer probe_server_;
  testing::PanelStandIn panel_;
  testing::HttpServer settings_server_;
};

}  // namespace quelt::demo
