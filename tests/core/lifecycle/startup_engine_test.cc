/*
 * Checks choose_startup_engine. It always picks the built-in Mihomo engine and marks the choice as
 * coming from an override only when ui_prefs.json holds a string engine_override that it accepts.
 * The rows show that case and surrounding spaces are ignored and that "clash" is accepted too,
 * while another engine name, a non-string value, a non-object file, a file that is not JSON or no
 * file at all gives false. Each call logs its decision exactly once.
 */
#include "core/lifecycle/startup_engine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

TEST(StartupEngine, OverrideTakenOnlyForBuiltInEngine) {
  struct Row {
    std::optional<std::string> file;  // ui_prefs.json content; none: no file
    bool from_override;
  };
  const Row rows[] = {
      {R"({"engine_override":" MiHoMo "})", true},
      {R"({"engine_override":"clash"})", true},
      {R"({"engine_override":"Xray"})", false},
      {R"({"engine_override":"sing-box"})", false},
      {R"({"engine_override":7})", false},
      {R"(["mihomo"])", false},
      {"not json", false},
      {std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file.value_or("<no file>"));
    testing::TempDir dir;
    if (row.file) testing::write_text_file(dir / "ui_prefs.json", *row.file);
    testing::LogCapture logs;
    const StartupEngine chosen = choose_startup_engine(dir.path().string());
    EXPECT_EQ(chosen.type, engine::EngineType::Mihomo);
    EXPECT_EQ(chosen.from_override, row.from_override);
    // Whatever the file holds, exactly one decision line is logged, and it carries the
    // from_override flag.
    ASSERT_EQ(logs.find("启动引擎已确定").size(), 1u);
    EXPECT_TRUE(logs.contains(std::string("default_engine=mihomo from_override=") +
                              (row.from_override ? "true" : "false")));
  }
}

TEST(StartupEngine, DataRootHoldsThePreferences) {
  testing::TempDir dir;
  testing::write_text_file(dir / "ui_prefs.json", R"({"engine_override":"mihomo"})");
  // A data directory named mihomo takes its preferences from its parent, where the file was
  // written; an empty path finds no override.
  EXPECT_TRUE(choose_startup_engine((dir / "mihomo").string()).from_override);
  EXPECT_FALSE(choose_startup_engine("").from_override);
}

}  // namespace
}  // namespace quelt
