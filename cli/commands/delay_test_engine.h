#pragma once
// The engine a delay test of the cached nodes measures through, for the
// batch test and for connect's automatic node choice: the engine that
// already answers on the stored control port, else a standby engine the
// core starts for the cached nodes.
//
// When neither can be had, the user reads why once, and the caller tests
// nothing: a test without an engine measures nothing, and each further
// attempt would only start the same engine again (an engine that dies at
// start takes its whole series of retries each time).

#include <cstdint>
#include <optional>
#include <string>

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

// The engine, or none after printing on stderr why: the missing-engine hint
// (engine_hint.h) when the engine search finds no binary, else
// "    ❌ 引擎启动失败: {reason}" with the engine's reason (failure_lines.h),
// logged as "[测速] 待机引擎启动失败: {}". `config` is the settings store as
// loaded (its nodes_json present).
std::optional<DelayTestEngine> delay_test_engine(QueltCore& core, const std::string& data_dir,
                                                 const CliConfig& config,
                                                 const EngineBinarySearch& search);

// Whether the engine a delay test measured through has gone: the core runs
// none and no recorded launch of this data directory still runs. A control
// API that misses while its engine lives fails that one test, not the ones
// after it.
bool delay_test_engine_gone(QueltCore& core, const std::string& data_dir);

}  // namespace quelt::cli
