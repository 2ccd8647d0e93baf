// The demo road: quelt-cli, on a pseudo-terminal, reads the operator's
// settings from a local server, logs in to the panel stand-in with a typed
// e-mail and password (the nodes are fetched, the standby engine started and
// the nodes ranked), connects to the fastest node with the stand-in engine,
// answers `proxy-port`, carries a page fetch through that port, shows its
// status, switches to the other node, runs a delay test, logs out and quits,
// and leaves nothing running. Each step is printed with what the program
// showed; the first failed step ends the run with the terminal's screen and
// exit code 1. `scripts/run --demo` and the end-to-end test run this same
// program.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/demo_stage.h"
#include "e2e/interrupt_sweep.h"
#include "e2e/process_sweep.h"
#include "e2e/screen_session.h"
#include "foundation/storage_crypto.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/process.h"

namespace quelt::demo {
namespace {

using StepResult = std::expected<void, std::string>;

// Runs a scripted end-to-end pass of quelt-cli as eleven steps in a fixed order, each a function
// taking the shared Road and returning either nothing or a failure message. `run_road` builds the
// stage while interrupts are deferred, claims the standby ports, prints the stage, then runs the
// steps with an interrupt checkpoint before each one. The order matters: `connect` waits for the
// first session to exit, `show_status` starts a second session that later steps reuse, and
// `switch_node` relies on the node that `show_status` recorded. The first failed step prints its
// reason and the terminal's screen, and the run returns 1.
constexpr std::chrono::milliseconds kConnectWait = std::chrono::seconds(120);
constexpr std::chrono::milliseconds kProgramRunLimit = std::chrono::seconds(30);
constexpr std::chrono::milliseconds kProcessesGoneWait = std::chrono::seconds(10);
constexpr std::chrono::milliseconds kPollPause{100};
// 1 << 20 is 1048576 bytes; this is the body limit for the page fetch and also the read limit for
// group_selections.json.
constexpr std::size_t kMaxPageBytes = 1 << 20;
// Headings marked [OFF] or [ON] tell a logged-out program apart from a connected one;
// `start_session` waits for whichever one the step expects.
constexpr std::string_view kOffMenu = "[OFF] ─────── 主菜单";
constexpr std::string_view kOnMenu = "[ON] ─────── 主菜单";

// What the steps share: the stage, and the program on the terminal now.
struct Road {
  // Borrowed from the stage that `run_road` owns, so the stage must outlive the Road.
  DemoStage& stage;
  // Empty until the first `start_session`, and replaced by each later start; `run_road` checks it
  // before printing a screen on failure.
  std::unique_ptr<ScreenSession> session{};
  // The node the automatic choice connected to, as the status shows it.
  std::string connected_node{};
};

void print_line(std::string_view text) {
  // Flushing after every line makes each line visible at once even when stdout is a pipe; the
  // interrupt test reads the "[0/" line from such a pipe as it is printed.
  std::fputs(std::string(text).append("\n").c_str(), stdout);
  std::fflush(stdout);
}

// What the program showed, set off from the demo's own lines.
void show_rows(const std::vector<std::string>& rows) {
  for (const std::string& row : rows) print_line(fmt::format("      │ {}", row));
}

StepResult failure(std::string what) { return std::unexpected(std::move(what)); }

StepResult start_session(Road& road, std::string_view menu) {
  // Assigning a new session destroys the previous one, if there was one.
  road.session = std::make_unique<ScreenSession>(
      std::vector<std::string>{road.stage.cli().string()}, road.stage.program_env());
  if (!road.session->started()) return failure("quelt-cli did not start");
  if (!road.session->wait_for_text(menu)) return failure(fmt::format("no \"{}\" menu", menu));
  show_rows(road.session->take_new_rows(menu));
  return {};
}

StepResult choose(Road& road, std::string_view label) {
  if (!road.session->choose(label)) return failure(fmt::format("no list offered \"{}\"", label));
  return {};
}

// Waits until the run's processes, other than `except`, are gone.
StepResult nothing_running_but(Road& road, pid_t except) {
  // Polls every 100 ms for up to 10 s, which is about 100 checks, and stops as soon as the list is
  // empty.
  const auto deadline = std::chrono::steady_clock::now() + kProcessesGoneWait;
  std::vector<pid_t> left = road.stage.running_processes(except);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollPause);
    left = road.stage.running_processes(except);
  }
  if (left.empty()) return {};
  std::string list;
  // Each process still running gets its own indented line from `describe_process`, placed after
  // the failure text.
  for (pid_t pid : left) list += "\n        " + describe_process(pid);
  return failure("still running:" + list);
}

// quelt-cli with one subcommand, as a shell runs it (no terminal).
std::expected<process::Output, std::string> run_cli(Road& road, std::string_view command) {
  // stdin is null and there is no pseudo-terminal, so the subcommand runs as a script would run
  // it; it is given up to 30 s.
  process::SpawnOptions options{.stdin_mode = process::Stdio::null()};
  options.env_set = road.stage.program_env();
  auto result =
      process::run({road.stage.cli().string(), std::string(command)}, options, kProgramRunLimit);
  if (!result) return std::unexpected(result.error().message());
  return std::move(*result);
}

StepResult start_logged_out(Road& road) {
  if (auto started = start_session(road, kOffMenu); !started) return started;
  if (!road.session->wait_for_text("尚未登录")) return failure("not shown as logged out");
  // The file being gone is the only proof checked that the seeded ports were taken over, and the
  // next printed line reports that.
  if (fs::exists(road.stage.data_dir() / "config.json")) {
    return failure("the legacy config.json was not taken over into the store");
  }
  print_line("      the seeded ports in the legacy config.json were taken over into the store");
  return {};
}

// Answers a prompt once it shows.
StepResult answer_prompt(Road& road, std::string_view prompt, std::string_view answer) {
  if (!road.session->wait_for_text(prompt)) return failure(fmt::format("no \"{}\" prompt", prompt));
  // "\r" is what the Enter key sends on the terminal.
  road.session->type(std::string(answer) + "\r");
  return {};
}

StepResult log_in(Road& road) {
  if (auto chosen = choose(road, "登录"); !chosen) return chosen;
  if (auto typed = answer_prompt(road, "邮箱", DemoStage::kEmail); !typed) return typed;
  if (auto typed = answer_prompt(road, "密码", DemoStage::kPassword); !typed) return typed;
  // With two node names this expects "  ✅ 获取到 2 个节点", the same text the Ctrl+C test waits for.
  const std::string fetched = fmt::format("  ✅ 获取到 {} 个节点", road.stage.node_names().size());
  if (!road.session->wait_for_text(fetched, kConnectWait)) return failure("no nodes fetched");
  if (!road.session->wait_for_text("  排名:", kConnectWait))
    return failure("no ranking after the login");
  if (!road.session->wait_for_text("> 连接代理", kConnectWait))
    return failure("no menu after the login");
  show_rows(road.session->take_rows_before(kMenuHeading));
  // The whole screen is searched, so any echo of the typed password fails the step.
  if (road.session->screen().find(DemoStage::kPassword) != std::string::npos) {
    return failure("the password showed on the screen");
  }
  return {};
}

StepResult connect(Road& road) {
  // In order: the menu item, "no" to the TUN question, rule mode, then the automatic node choice.
  for (std::string_view label :
       {std::string_view("连接代理"), std::string_view("否 (系统代理模式)"),
        std::string_view("规则模式"), std::string_view("自动选择 (测速选最快)")}) {
    if (auto chosen = choose(road, label); !chosen) return chosen;
  }
  // A failed connect prints its "❌" line and goes back to the menu.
  if (road.session->wait_for_any({"可管理连接", "  ❌ "}, kConnectWait) != 0) {
    return failure("the connect did not finish");
  }
  // After a successful connect the program is expected to exit by itself; the next session is
  // started by `show_status`.
  const auto status = road.session->wait_exit();
  const std::vector<std::string> rows = road.session->take_new_rows();
  show_rows(rows);
  if (!status || !status->success()) return failure("quelt-cli did not end with code 0");
  const bool checked = std::any_of(rows.begin(), rows.end(), [](const std::string& row) {
    return row.starts_with("  ✅ 当前节点连通: ");
  });
  if (!checked) return failure("no health check of the node in use");
  return {};
}

StepResult answer_proxy_port(Road& road) {
  const auto answer = run_cli(road, "proxy-port");
  if (!answer) return failure(answer.error());
  print_line("      $ quelt-cli proxy-port");
  // Only the first line of output is shown, but the check below needs the whole output to be the
  // port followed by one newline, e.g. "7890\n" for port 7890.
  show_rows({answer->out.substr(0, answer->out.find('\n'))});
  const std::string wanted = fmt::format("{}\n", road.stage.proxy_port());
  if (!answer->status.success() || answer->out != wanted) {
    return failure(fmt::format("wanted \"{}\" and code 0", road.stage.proxy_port()));
  }
  return {};
}

StepResult fetch_page_through_proxy(Road& road) {
  // The request count is taken before the fetch, so exactly one more request afterwards shows the
  // page really came from the page server.
  const std::size_t seen = road.stage.page_requests();
  const std::string proxy = fmt::format("http://127.0.0.1:{}", road.stage.proxy_port());
  http::HttpClient client;
  http::HttpRequest request;
  request.url = road.stage.page_url();
  request.proxy = proxy;
  request.max_body_bytes = kMaxPageBytes;
  auto answer = client.send(request);
  if (!answer) return failure(answer.error().message);
  print_line(fmt::format("      GET {} through {} → {}", road.stage.page_url(), proxy,
                         http::status_text(answer->status)));
  show_rows({answer->body.substr(0, answer->body.find('\n'))});
  if (answer->status != 200 || answer->body != DemoStage::kPageText) {
    return failure("not the page the server holds");
  }
  if (road.stage.page_requests() != seen + 1) return failure("the page server saw no request");
  return {};
}

StepResult show_status(Road& road) {
  if (auto started = start_session(road, kOnMenu); !started) return started;
  if (auto chosen = choose(road, "查看状态"); !chosen) return chosen;
  if (!road.session->wait_for_text("  节点数:")) return failure("no status view");
  const std::vector<std::string> rows = road.session->take_new_rows("  节点数:");
  show_rows(rows);
  constexpr std::string_view kNodeRow = "  节点:   ";
  // If several rows match, the last one wins; if none matches, `connected_node` stays empty and
  // `switch_node` then picks the first name.
  for (const std::string& row : rows) {
    if (row.starts_with(kNodeRow)) road.connected_node = row.substr(kNodeRow.size());
  }
  const std::string port_row = fmt::format("  端口:   {}", road.stage.proxy_port());
  for (std::string_view wanted :
       {std::string_view("  状态:   [已连接]"), std::string_view(port_row)}) {
    if (std::find(rows.begin(), rows.end(), wanted) == rows.end()) {
      return failure(fmt::format("the status view lacks \"{}\"", wanted));
    }
  }
  return {};
}

// The menu's node switch to the node not in use; the choice lands in the
// encrypted, owner-only group selections of the data directory, for the
// replay after the next engine start.
StepResult switch_node(Road& road) {
  const std::vector<std::string>& names = road.stage.node_names();
  // With nodes A and B, a connected A gives B; any other value, including an empty one, gives A.
  // The stage must list at least one name.
  const std::string& other = names.front() == road.connected_node ? names.back() : names.front();
  if (auto chosen = choose(road, "切换节点"); !chosen) return chosen;
  if (auto chosen = choose(road, other); !chosen) return chosen;
  const std::string done = fmt::format("  ✅ 已切换到: {}", other);
  if (!road.session->wait_for_text(done)) return failure("the node switch did not finish");
  show_rows(road.session->take_new_rows(done));

  const std::filesystem::path store = road.stage.data_dir() / "group_selections.json";
  const auto mode = fs::path_status(store, fs::FollowSymlinks::No);
  if (!mode) return failure("no group_selections.json in the data directory");
  // Exactly owner read and write (0600); any other permission bit fails the step.
  if (std::filesystem::status(store).permissions() !=
      (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)) {
    return failure("group_selections.json is not owner-only (0600)");
  }
  auto text = fs::read_file(store, kMaxPageBytes);
  if (!text) return failure(text.error().message());
  const std::string plain = decrypt_for_storage(*text);
  // The doubled braces print literal braces, so a node B gives {"PROXY":"B"}.
  const std::string wanted = fmt::format(R"({{"PROXY":"{}"}})", other);
  print_line(fmt::format("      group_selections.json (0600), decrypted: {}", plain));
  // Contents equal to the decrypted text mean the file was stored in plain text, which fails the
  // step even when the JSON is right.
  if (plain != wanted || *text == plain) {
    return failure(fmt::format("group_selections.json does not hold {} encrypted", wanted));
  }
  return {};
}

StepResult delay_test(Road& road) {
  if (auto chosen = choose(road, "测速"); !chosen) return chosen;
  if (!road.session->wait_for_text("  排名:", kConnectWait)) return failure("no ranking");
  // "断开连接" appears only in the menu of a connected program, so this also checks that the delay
  // test left the connection up.
  if (!road.session->wait_for_text("> 断开连接")) return failure("no menu after the delay test");
  show_rows(road.session->take_rows_before(kMenuHeading));
  return {};
}

StepResult log_out(Road& road) {
  if (auto chosen = choose(road, "退出登录"); !chosen) return chosen;
  if (!road.session->wait_for_text("  ✅ 已退出登录")) return failure("the logout did not finish");
  show_rows(road.session->take_new_rows("  ✅ 已退出登录"));
  // quelt-cli is still at its menu, so its own pid is left out of the check.
  return nothing_running_but(road, road.session->pid());
}

StepResult quit(Road& road) {
  if (!road.session->wait_for_text("> 登录")) return failure("no logged-out menu after the logout");
  if (auto chosen = choose(road, "退出"); !chosen) return chosen;
  if (!road.session->wait_for_text("再见！")) return failure("no goodbye");
  const auto status = road.session->wait_exit();
  show_rows(road.session->take_new_rows());
  if (!status || !status->success()) return failure("quelt-cli did not end with code 0");
  return {};
}

StepResult nothing_left(Road& road) {
  const auto answer = run_cli(road, "proxy-port");
  if (!answer) return failure(answer.error());
  print_line(fmt::format("      $ quelt-cli proxy-port   (exit code {}, {} bytes of output)",
                         answer->status.code().value_or(-1), answer->out.size()));
  // Once the program has quit, proxy-port must exit with 1 and print nothing.
  if (answer->status.code() != 1 || !answer->out.empty()) {
    return failure("proxy-port still answers a port");
  }
  // -1 is not a real pid, so every process of the run counts here.
  if (auto gone = nothing_running_but(road, -1); !gone) return gone;
  print_line("      no process of the demo is running");
  return {};
}

struct Step {
  std::string_view title;
  StepResult (*run)(Road&);
};

// The titles and functions run in this order, and the "[i/11]" numbers printed for them follow the
// order too.
constexpr std::array<Step, 11> kSteps{{
    {"start quelt-cli: the operator's settings name the panel; nobody is logged in",
     start_logged_out},
    {"log in: e-mail and hidden password; nodes fetched and ranked", log_in},
    {"connect: system proxy, rule mode, the fastest node", connect},
    {"quelt-cli proxy-port", answer_proxy_port},
    {"fetch the page through the proxy port", fetch_page_through_proxy},
    {"start quelt-cli again and view the status", show_status},
    {"switch to the other node", switch_node},
    {"delay test through the running engine", delay_test},
    {"log out", log_out},
    {"quit", quit},
    {"nothing left running", nothing_left},
}};

int run_road(InterruptSweep& interrupts) {
  print_line(
      "quelt demo: login, connect, proxy-port, a page through the proxy, status, node switch, "
      "delay test, logout, quit");
  auto stage = [&interrupts] {
    // Interrupts stay deferred while the stage is built; once it exists, its run marker and root
    // are handed to the sweep before the deferral ends.
    auto deferred = interrupts.defer();
    auto made = DemoStage::set_up({.cli = QUELT_CLI_PROGRAM, .engine = ENGINE_DOUBLE_PATH});
    if (made) interrupts.watch((*made)->run_marker(), (*made)->root());
    return made;
  }();
  // Outside the deferral: the wait for another run may be long, and an
  // interruption during it ends the demo at once.
  if (stage) {
    // A failed claim turns the stage into that error, so it is reported the same way as a setup
    // failure.
    if (auto claimed = DemoStage::claim_standby_ports(); !claimed) {
      stage = std::unexpected(claimed.error());
    }
  }
  if (!stage) {
    print_line(fmt::format("cannot set the stage: {}", stage.error()));
    return 1;
  }
  // This "[0/11]" line is the one the interrupt test takes to mean the stage has been reached.
  print_line(fmt::format("[0/{}] the stage", kSteps.size()));
  print_line(fmt::format("      HOME         {}", (*stage)->home().string()));
  print_line(fmt::format("      page server  {}", (*stage)->page_url()));
  print_line(fmt::format("      settings     {}", (*stage)->settings_url()));
  print_line(
      fmt::format("      panel        {} (account {})", (*stage)->panel_url(), DemoStage::kEmail));
  print_line(
      fmt::format("      mihomo       {} (the stand-in engine)", (*stage)->engine_path().string()));
  print_line(fmt::format("      ports        proxy {}, control {}", (*stage)->proxy_port(),
                         (*stage)->api_port()));

  Road road{.stage = **stage};
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    // Interrupts are acted on only here, between steps, so a step is never cut off halfway.
    interrupts.checkpoint();
    print_line(fmt::format("[{}/{}] {}", i + 1, kSteps.size(), kSteps[i].title));
    if (auto done = kSteps[i].run(road); !done) {
      print_line(fmt::format("      ✗ {}", done.error()));
      if (road.session) {
        print_line("      the terminal shows:");
        print_line(road.session->screen());
      }
      return 1;
    }
  }
  print_line("demo finished: every step passed and nothing is left running");
  return 0;
}

}  // namespace
}  // namespace quelt::demo

int main() {
  // The sweep lives for the whole run, so the stage it watches is covered until `run_road`
  // returns.
  quelt::demo::InterruptSweep interrupts;
  return quelt::demo::run_road(interrupts);
}
