/*
 * Checks the display names from engine_type_name against the enumerator-style names from
 * engine_type_debug. Also checks that EngineType::Mihomo is the only built-in engine, which
 * builtin_engine_types_debug prints as a one-element list.
 */
#include "engine/engine_type.h"

#include <gtest/gtest.h>

namespace quelt::engine {
namespace {

TEST(EngineType, DisplayAndDebugNames) {
  EXPECT_EQ(engine_type_name(EngineType::SingBox), "sing-box");
  EXPECT_EQ(engine_type_name(EngineType::Xray), "Xray");
  EXPECT_EQ(engine_type_name(EngineType::Mihomo), "mihomo");
  EXPECT_EQ(engine_type_debug(EngineType::SingBox), "SingBox");
  EXPECT_EQ(engine_type_debug(EngineType::Mihomo), "Mihomo");
}

TEST(EngineType, OnlyMihomoIsBuiltIn) {
  EXPECT_EQ(builtin_engine_types_debug(), "[Mihomo]");
  EXPECT_TRUE(is_builtin_engine(EngineType::Mihomo));
  EXPECT_FALSE(is_builtin_engine(EngineType::Xray));
  EXPECT_FALSE(is_builtin_engine(EngineType::SingBox));
}

}  // namespace
}  // namespace quelt::engine
