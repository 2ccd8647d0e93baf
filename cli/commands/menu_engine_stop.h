#pragma once
// The menu's two ways of ending the background engine: "断开连接" (a
// recorded connection) and "停止后台引擎" (an engine that answers while no
// connection is recorded). Both run the core's stop as a first attempt and
// judge the outcome only by looking for the engine process afterwards; on
// success the store no longer records a connection and the proxy marker is
// gone, on failure the user gets the manual kill command and the store is
// left as it was. A store that cannot be written still records the
// connection: the engine's end is then said without "✅", followed by one
// line on standard error naming the store and the reason.

#include <string>

#include "cli/engine/engine_stop.h"

namespace quelt::cli {

// Sets `connected` to false whatever it was.
void disconnect_from_menu(CoreEngineStop& core, const std::string& data_dir,
                          const EngineStopOptions& options);

// Writes the store only when it recorded a connection.
void stop_background_engine_from_menu(CoreEngineStop& core, const std::string& data_dir,
                                      const EngineStopOptions& options);

}  // namespace quelt::cli
