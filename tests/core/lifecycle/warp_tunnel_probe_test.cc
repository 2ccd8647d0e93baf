/*
 * Checks probe_warp_tunnel, which queries the engine's Clash API for the PROXY and
 * CUSTOM-EXIT-NODE entries and then runs up to three delay tests on the exit node. Every line it
 * logs carries the 🔬 marker, so probe_lines collects only those lines, each prefixed with its
 * level name, and the assertions can compare the whole sequence. kNoPauses removes the wait
 * between attempts. A dead port produces three warnings and a final error; a working delay test
 * ends the probe early.
 */
#include "core/lifecycle/warp_tunnel_probe.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine_double/engine_double_harness.h"
#include "support/dead_port.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using testing::Answer;
using testing::HttpServer;
using testing::LogCapture;

// A zero pause keeps the three attempts fast; the .invalid host is a reserved name that never
// resolves.
const WarpProbeOptions kNoPauses{.probe_url = "http://probe.invalid/generate_204",
                                     .pause = std::chrono::milliseconds(0)};

std::vector<std::string> probe_lines(const LogCapture& logs) {
  std::vector<std::string> lines;
  for (const log::Event& event : logs.find("🔬")) {
    lines.push_back(std::string(log::level_name(event.level)) + " " + event.message);
  }
  return lines;
}

TEST(WarpTunnelProbe, AStoppedEngineGivesThreeWarningsAndTheFinalError) {
  LogCapture logs;
  // A port with no listener, so every request fails: 2 debug lines, 3 warnings, and 1 error make
  // the 6 lines.
  const testing::DeadPort stopped;
  probe_warp_tunnel(stopped.port(), kNoPauses);

  const std::vector<std::string> lines = probe_lines(logs);
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("DEBUG [QueltCore] 🔬 Clash API /proxies/PROXY 请求失败: "));
  EXPECT_TRUE(
      lines[1].starts_with("DEBUG [QueltCore] 🔬 Clash API /proxies/CUSTOM-EXIT-NODE 请求失败: "));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(lines[1 + attempt],
              "WARN [QueltCore] 🔬 WARP 探测 #" + std::to_string(attempt) +
                  ": CUSTOM-EXIT-NODE 无响应 → WG 握手/隧道挂（查 mihomo debug 日志里 wireguard 行）");
  }
  EXPECT_TRUE(lines[5].starts_with("ERROR [QueltCore] 🔬 WARP 探测 3 次全失败，WARP 隧道不可用。"));
}

TEST(WarpTunnelProbe, LogsTheExitAndEndsAtTheFirstWorkingDelayTest) {
  HttpServer engine;
  // The 900-byte body is logged cut to its first 800 bytes.
  engine.answer("GET", "/proxies/PROXY", Answer::text(200, std::string(900, 'p')));
  engine.answer("GET", "/proxies/CUSTOM-EXIT-NODE", Answer::text(404, "gone"));
  // The node name's hyphens are percent-encoded in the delay path; the scripted answers are served
  // in order, so attempt 1 gets 504 and attempt 2 gets 200.
  engine.script("GET", "/proxies/CUSTOM%2DEXIT%2DNODE/delay",
                {Answer::text(504, R"({"message":"timeout"})"), Answer::text(200, R"({"delay":42})")});
  LogCapture logs;
  probe_warp_tunnel(engine.port(), kNoPauses);

  const std::vector<std::string> lines = probe_lines(logs);
  // Four lines and no third attempt: the probe stops at the first delay that works.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "DEBUG [QueltCore] 🔬 Clash API /proxies/PROXY: " + std::string(800, 'p'));
  EXPECT_EQ(lines[1], "DEBUG [QueltCore] 🔬 Clash API /proxies/CUSTOM-EXIT-NODE status=404 Not Found");
  EXPECT_TRUE(lines[2].starts_with("WARN [QueltCore] 🔬 WARP 探测 #1: "));
  EXPECT_EQ(lines[3], "INFO [QueltCore] 🔬 WARP 探测 #2: CUSTOM-EXIT-NODE delay=42ms → WG 隧道**工作正常**");
  const auto requests = engine.requests();
  const auto delay = std::ranges::find_if(requests, [](const auto& request) {
    return request.path == "/proxies/CUSTOM%2DEXIT%2DNODE/delay";
  });
  ASSERT_NE(delay, requests.end());
  // The delay test asks the engine for a 5000 timeout.
  EXPECT_NE(delay->query.find("timeout=5000"), std::string::npos);
}

}  // namespace
}  // namespace quelt
