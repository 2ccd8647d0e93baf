#include "e2e/demo_stage.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "e2e/process_sweep.h"
#include "engine_double/engine_double_harness.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "support/machine_claim.h"

namespace quelt::demo {
namespace {

// The program's delay-test engine searches its ports upwards from fixed
// starts, so two stages at once race for one port, whichever build
// directory or suite they belong to: a stage holds this machine-wide name
// for the rest of its process's life. A CTest resource lock would order
// the entries of one suite only.
constexpr std::string_view kStandbyPortsClaim = "quelt-e2e-standby-ports";
// Long enough for another suite's longest end-to-end entry (one process)
// to finish; the entries' CTest limits add it to their own.
constexpr std::chrono::seconds kStandbyPortsWait{STANDBY_PORTS_WAIT_SECONDS};
// A wait up to this long passes unsaid.
constexpr std::chrono::seconds kSilentWait{1};

// Runs its command as it is, flags dropped: the demo needs no privilege.
constexpr std::string_view kSudoScript =
    "#!/bin/sh\n"
    "while [ $# -gt 0 ]; do case \"$1\" in -*) shift ;; *) break ;; esac; done\n"
    "exec \"$@\"\n";

// The built-in document the program falls back on: no panel, no device
// guard.
constexpr std::string_view kBundledSettings =
    R"({"panelType":"v2board","apiSettings":{"urls":[]}})";

// The operator's document: the panel, and delay tests on, after a login
// too, aimed at the stage's probe.
std::string settings_document(const std::string& panel_url, const std::string& probe_url) {
  json::Value document = {
      {"panelType", "v2board"},
      {"apiSettings", {{"urls", json::Value::array({{{"url", panel_url}}})}}},
      {"delayTest", {{"enabled", true}, {"autoTest", true}, {"method", {{"testUrl", probe_url}}}}}};
  return json::dump(document);
}

std::vector<testing::StandInNode> stand_in_nodes(const std::vector<std::string>& names) {
  std::vector<testing::StandInNode> nodes;
  for (const std::string& name : names) nodes.push_back({.name = name, .alive = true});
  return nodes;
}

std::expected<void, std::string> failed(std::string_view what, const std::error_code& error) {
  return std::unexpected(fmt::format("{}: {}", what, error.message()));
}

}  // namespace

DemoStage::DemoStage(DemoPrograms programs)
    : programs_(std::move(programs)),
      panel_(std::string(kEmail), std::string(kPassword), stand_in_nodes(node_names_)) {
  page_server_.answer("GET", "/", testing::Answer::text(200, std::string(kPageText)));
  probe_server_.answer("GET", "/generate_204", testing::Answer::text(204, ""));
  settings_server_.answer(
      "GET", "/cli.quelt",
      testing::Answer::text(200,
                            settings_document(panel_.url(), probe_server_.url("/generate_204"))));
  proxy_port_ = testing::free_port();
  do {
    api_port_ = testing::free_port();
  } while (api_port_ == proxy_port_);
}

DemoStage::~DemoStage() { end_processes_with_environment_entry(run_marker()); }

void DemoStage::set_node_names(std::vector<std::string> names) {
  node_names_ = std::move(names);
  panel_.set_nodes(stand_in_nodes(node_names_));
}

std::expected<std::unique_ptr<DemoStage>, std::string> DemoStage::create(DemoPrograms programs) {
  auto stage = set_up(std::move(programs));
  if (!stage) return stage;
  if (auto claimed = claim_standby_ports(); !claimed) {
    return std::unexpected(claimed.error());
  }
  return stage;
}

std::expected<std::unique_ptr<DemoStage>, std::string> DemoStage::set_up(DemoPrograms programs) {
  for (const auto& program : {programs.cli, programs.engine}) {
    if (!fs::is_regular_file(program)) {
      return std::unexpected(fmt::format("{} is missing: build it first", program.string()));
    }
  }
  std::unique_ptr<DemoStage> stage;
  try {
    stage.reset(new DemoStage(std::move(programs)));
  } catch (const std::exception& error) {
    return std::unexpected(error.what());
  }
  if (stage->proxy_port_ == 0 || stage->api_port_ == 0) {
    return std::unexpected("no free local port");
  }
  if (auto written = stage->write_programs(); !written) return std::unexpected(written.error());
  if (auto seeded = stage->seed_ports(); !seeded) return std::unexpected(seeded.error());
  return stage;
}

std::expected<void, std::string> DemoStage::claim_standby_ports() {
  if (testing::wait_to_claim_name(kStandbyPortsClaim, kSilentWait)) return {};
  std::fputs("waiting for another run holding the local ports\n", stdout);
  std::fflush(stdout);
  if (testing::wait_to_claim_name(kStandbyPortsClaim, kStandbyPortsWait - kSilentWait)) return {};
  return std::unexpected(fmt::format("another end-to-end run held \"{}\" for {} s",
                                     kStandbyPortsClaim, kStandbyPortsWait.count()));
}

std::expected<void, std::string> DemoStage::write_programs() const {
  const std::filesystem::path bin = engine_path().parent_path();
  if (auto made = fs::create_private_dirs(bin); !made)
    return std::unexpected(made.error().message());
  std::error_code error;
  std::filesystem::create_symlink(programs_.engine, engine_path(), error);
  if (error) return failed("linking the stand-in engine as mihomo", error);
  const std::filesystem::path sudo = bin / "sudo";
  if (auto written = fs::write_file_atomic(sudo, kSudoScript); !written) {
    return std::unexpected(written.error().message());
  }
  std::filesystem::permissions(sudo, std::filesystem::perms::owner_all, error);
  if (error) return failed("making the sudo stand-in executable", error);
  return {};
}

std::expected<void, std::string> DemoStage::seed_ports() const {
  if (auto made = fs::create_private_dirs(data_dir()); !made) {
    return std::unexpected(made.error().message());
  }
  json::OrderedValue legacy = json::OrderedValue::object();
  legacy["session_json"] = nullptr;
  legacy["panel_url"] = nullptr;
  legacy["panel_type"] = nullptr;
  legacy["nodes_json"] = nullptr;
  legacy["selected_node"] = nullptr;
  legacy["binary_path"] = engine_path().string();
  legacy["sub_urls"] = json::OrderedValue::array();
  legacy["node_delays"] = nullptr;
  legacy["port"] = proxy_port_;
  legacy["api_port"] = api_port_;
  legacy["connected"] = false;
  legacy["tun_enabled"] = false;
  legacy["panel_identity"] = nullptr;
  if (auto written = fs::write_file_atomic(data_dir() / "config.json", json::dump(legacy));
      !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> DemoStage::program_env() const {
  const char* path = std::getenv("PATH");
  return {
      {"HOME", home().string()},
      {"PATH", engine_path().parent_path().string() + ":" +
                   (path != nullptr && *path != '\0' ? path : "/usr/bin:/bin")},
      {"QUELT_APP_CONFIG_URLS", settings_url()},
      {"QUELT_BUNDLED_APP_CONFIG", std::string(kBundledSettings)},
      {"QUELT_TELEMETRY_DSN", ""},
  };
}

std::vector<pid_t> DemoStage::running_processes(pid_t except) const {
  std::vector<pid_t> pids = processes_with_environment_entry(run_marker());
  std::erase(pids, except);
  return pids;
}

}  // namespace quelt::demo
