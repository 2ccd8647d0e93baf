/*
 * Checks two behaviours of EngineState that need no process or shared state. debug_text renders
 * each variant, and each AdapterError kind inside Failed, in a structured Variant { field: value }
 * form. accepts_start answers whether a new start may begin from a given state.
 */
#include "engine/engine_state.h"

#include <gtest/gtest.h>

namespace quelt::engine {
namespace {

TEST(EngineStateDebug, PrintsVariantsAndFieldsInStructuredForm) {
  struct Row {
    EngineState state;
    const char* text;
  };
  // Detail strings come back quoted, with embedded quotes, line feeds and backslashes escaped, so
  // the last row expects four escape sequences. Negative exit codes keep their sign, as in -2.
  const Row rows[] = {
      {EngineState::idle(), "Idle"},
      {EngineState::starting(), "Starting"},
      {EngineState::running(), "Running"},
      {EngineState::stopping(), "Stopping"},
      {EngineState::failed(AdapterError::process_died(1)), "Error(ProcessDied { exit_code: 1 })"},
      {EngineState::failed(AdapterError::process_died(-2)),
       "Error(ProcessDied { exit_code: -2 })"},
      {EngineState::failed(AdapterError::start_timeout()), "Error(StartTimeout)"},
      {EngineState::failed(AdapterError::binary_missing()), "Error(BinaryMissing)"},
      {EngineState::failed(AdapterError::wintun_missing()), "Error(WintunMissing)"},
      {EngineState::failed(AdapterError::tun_config_write_failed("a")),
       "Error(TunConfigWriteFailed { detail: \"a\" })"},
      {EngineState::failed(AdapterError::tun_start_failed("b")),
       "Error(TunStartFailed { detail: \"b\" })"},
      {EngineState::failed(AdapterError::tun_exited("c")), "Error(TunExited { detail: \"c\" })"},
      {EngineState::failed(AdapterError::start_failed("Clash API :9091 未就绪")),
       "Error(StartFailed { detail: \"Clash API :9091 未就绪\" })"},
      {EngineState::failed(AdapterError::start_retries_exhausted(5)),
       "Error(StartRetriesExhausted { attempts: 5 })"},
      {EngineState::failed(AdapterError::other("say \"hi\"\n\\")),
       "Error(Other { detail: \"say \\\"hi\\\"\\n\\\\\" })"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(debug_text(row.state), row.text);
  }
}

// Only Idle and Failed accept a start, so a failed engine can be started again without first
// passing through a stop.
TEST(EngineState, AcceptsAStartOnlyWhenIdleOrFailed) {
  EXPECT_TRUE(EngineState::idle().accepts_start());
  EXPECT_TRUE(EngineState::failed(AdapterError::start_timeout()).accepts_start());
  EXPECT_FALSE(EngineState::starting().accepts_start());
  EXPECT_FALSE(EngineState::running().accepts_start());
  EXPECT_FALSE(EngineState::stopping().accepts_start());
}

}  // namespace
}  // namespace quelt::engine
