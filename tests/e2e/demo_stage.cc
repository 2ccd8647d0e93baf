#include "e2e/demo_stage.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "e2e/process_sweep.h"
#include "engine_double/engine_double_harness.h"
#include "node/standard_node.h"
#include "platform/fs.h"
#include "platform/json.h"

namespace quelt::demo {
namespace {

// Runs its command as it is, flags dropped: the demo needs no privilege.
constexpr std::string_view kSudoScript =
    "#!/bin/sh\n"
    "while [ $# -gt 0 ]; do case \"$1\" in -*) shift ;; *) break ;; esac; done\n"
    "exec \"$@\"\n";

constexpr std::string_view kNodeHost = "127.0.0.2";
constexpr int kNodeBacklog = 64;

std::string node_list_json(const std::vector<std::string>& names,
                           const std::vector<net::Listener>& listeners) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    node::StandardNode node;
    node.id = "demo-" + names[i];
    node.name = names[i];
    node.server = std::string(kNodeHost);
    node.port = listeners[i].local_address().port();
    node.protocol = node::Shadowsocks{.method = "aes-128-gcm", .password = "demo-password"};
    if (out.size() > 1) out += ',';
    node.serialize(out);
  }
  return out + "]";
}

std::expected<void, std::string> failed(std::string_view what, const std::error_code& error) {
  return std::unexpected(fmt::format("{}: {}", what, error.message()));
}

}  // namespace

DemoStage::DemoStage(DemoPrograms programs) : programs_(std::move(programs)) {
  page_server_.answer("GET", "/", testing::Answer::text(200, std::string(kPageText)));
  proxy_port_ = testing::free_port();
  do {
    api_port_ = testing::free_port();
  } while (api_port_ == proxy_port_);
}

DemoStage::~DemoStage() { end_processes_with_environment_entry(run_marker()); }

std::expected<std::unique_ptr<DemoStage>, std::string> DemoStage::create(DemoPrograms programs) {
  for (const auto& program : {programs.cli, programs.engine}) {
    if (!fs::is_regular_file(program)) {
      return std::unexpected(fmt::format("{} is missing: build it first", program.string()));
    }
  }
  std::unique_ptr<DemoStage> stage(new DemoStage(std::move(programs)));
  if (stage->proxy_port_ == 0 || stage->api_port_ == 0) {
    return std::unexpected("no free local port");
  }
  if (auto opened = stage->open_node_listeners(); !opened) return std::unexpected(opened.error());
  if (auto written = stage->write_programs(); !written) return std::unexpected(written.error());
  if (auto seeded = stage->seed_legacy_login(); !seeded) return std::unexpected(seeded.error());
  return stage;
}

std::expected<void, std::string> DemoStage::open_node_listeners() {
  for (std::size_t i = 0; i < node_names_.size(); ++i) {
    auto listener = net::Listener::bind(*net::SocketAddress::from_ip(kNodeHost, 0), kNodeBacklog);
    if (!listener) {
      return std::unexpected(
          fmt::format("cannot listen on {}: {}", kNodeHost, listener.error().message()));
    }
    node_listeners_.push_back(std::move(*listener));
  }
  return {};
}

std::expected<void, std::string> DemoStage::write_programs() const {
  const std::filesystem::path bin = engine_path().parent_path();
  if (auto made = fs::create_private_dirs(bin); !made) return std::unexpected(made.error().message());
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

std::expected<void, std::string> DemoStage::seed_legacy_login() const {
  if (auto made = fs::create_private_dirs(data_dir()); !made) {
    return std::unexpected(made.error().message());
  }
  json::OrderedValue session = json::OrderedValue::object();
  session["token"] = "demo-token";
  session["panel_url"] = page_server_.url("");
  session["panel_type"] = "V2Board";
  session["api_prefix"] = nullptr;

  json::OrderedValue legacy = json::OrderedValue::object();
  legacy["session_json"] = json::dump(session);
  legacy["panel_url"] = page_server_.url("");
  legacy["panel_type"] = "V2Board";
  legacy["nodes_json"] = node_list_json(node_names_, node_listeners_);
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
      {"QUELT_TELEMETRY_DSN", ""},
      {"QUELT_APP_CONFIG_URLS", ""},
      {"QUELT_BUNDLED_APP_CONFIG", ""},
  };
}

std::vector<pid_t> DemoStage::running_processes(pid_t except) const {
  std::vector<pid_t> pids = processes_with_environment_entry(run_marker());
  std::erase(pids, except);
  return pids;
}

}  // namespace quelt::demo
