/*
 * Checks debug_text for each EngineError kind. Kinds without a value print their bare name, string
 * values are quoted with tabs and quotes escaped, and the exit code prints as a plain number.
 */
#include "engine/engine_error.h"

#include <gtest/gtest.h>

namespace quelt::engine {
namespace {

TEST(EngineErrorDebug, NamesTheKindAndQuotesTheCarriedValue) {
  struct Row {
    EngineError error;
    const char* text;
  };
  const Row rows[] = {
      {EngineError::not_running(), "NotRunning"},
      {EngineError::already_running(), "AlreadyRunning"},
      {EngineError::start_failed("x"), "StartFailed(\"x\")"},
      {EngineError::user_cancelled(), "UserCancelled"},
      {EngineError::stop_failed("y"), "StopFailed(\"y\")"},
      {EngineError::config_error("引擎"), "ConfigError(\"引擎\")"},
      {EngineError::binary_not_found("/a b"), "BinaryNotFound(\"/a b\")"},
      {EngineError::process_exited(-1), "ProcessExited(-1)"},
      {EngineError::comm_error("tab\there"), "CommError(\"tab\\there\")"},
      {EngineError::switch_failed("\"q\""), "SwitchFailed(\"\\\"q\\\"\")"},
      {EngineError::io_error("e"), "IoError(\"e\")"},
      {EngineError::timeout("t"), "Timeout(\"t\")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(debug_text(row.error), row.text);
  }
}

}  // namespace
}  // namespace quelt::engine
