#pragma once
// The engine a delay test of the cached nodes measures through, for the
// batch test and for connect's automatic node choice: the engine that
// already answers on the stored control port, else a standby engine the
// core starts for the cached nodes.
//
// When neither can be had, the user reads why once, and the caller tests
// nothing: a test without an engine measures nothing, and each further
// attempt would only start the same engine again (an engine that dies at
// start takes its whole series of retries each time). The same holds for
// an engine that another quelt-cli of this account restarted with a secret
// this process cannot take (engine/controller_secret.h): its refusals are
// no timeouts, and the nodes are not called dead.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/engine_binary_search.h"

namespace quelt {
class QueltCore;
}

namespace quelt::cli {

struct CliConfig;

struct DelayTestEngine {
  std::uint16_t api_port = 0;
  // The core started it for this test: the caller stops it afterwards
  // (cleanup_standby_engine); an engine that already answered is left alone.
  bool started_here = false;
};

// Why a delay test has no engine; the user has read why on stderr.
enum class NoTestEngine {
  // The engine search found no binary: the missing-engine hint
  // (engine_hint.h).
  Missing,
  // The standby engine did not start: "    ❌ 引擎启动失败: {reason}"
  // with the engine's reason (failure_lines.h), logged as
  // "[测速] 待机引擎启动失败: {}".
  StartFailed,
  // Our engine answers, but refuses this process's secret and the one its
  // starter stored: kEngineRestartedElsewhere.
  RestartedElsewhere,
};

// What the user reads when another quelt-cli of this account restarted the
// engine with a secret this process cannot take (on stderr).
inline constexpr std::string_view kEngineRestartedElsewhere =
    "  ⚠️  引擎已被本账户的另一个 quelt-cli "
    "重启，无法取得它的控制密钥，测速已停止\n";

// The engine, or why there is none. `config` is the settings store as
// loaded (its nodes_json present). An engine of ours that refuses this
// process is neither tested through nor replaced by a standby engine: the
// other quelt-cli that restarted it still uses it.
std::expected<DelayTestEngine, NoTestEngine> delay_test_engine(QueltCore& core,
                                                               const std::string& data_dir,
                                                               const CliConfig& config,
                                                               const EngineBinarySearch& search);

// Says kEngineRestartedElsewhere (and logs it). For a test that got no
// delay through an engine that refuses this process
// (engine::controller_secret_refused): it measured nothing, and the caller
// stops testing.
void say_engine_restarted_elsewhere();

// Whether the engine a delay test measured through has gone: the core runs
// none and no recorded launch of this data directory still runs. A control
// API that misses while its engine lives fails that one test, not the ones
// after it.
bool delay_test_engine_gone(QueltCore& core, const std::string& data_dir);

}  // namespace quelt::cli
