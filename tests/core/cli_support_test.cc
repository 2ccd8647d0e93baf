/*
 * Covers three CLI helpers. The first reads the failed source names out of a fetch result's JSON.
 * The second is the per-engine table of protocols an engine cannot run. The third sets the panel's
 * UI locale through its negotiation table, and the log lines that produces are checked. The panel
 * locale is process-wide, so each locale row resets it first and the logging test clears it at the
 * end.
 */
#include "core/cli_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "panel/ui_locale.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using testing::LogCapture;

TEST(ReadFailedSourceNames, TakesTheTextElementsOfTheArrayOnly) {
  struct Row {
    std::string json;
    std::vector<std::string> expected;
  };
  // Only string elements of a top-level object's "failed_source_names" array count. A non-array
  // value, a document that is not an object, text that isn't JSON and JSON followed by trailing
  // text all give an empty list rather than an error.
  const std::vector<Row> rows = {
      {R"({"nodes":[],"failed_source_names":["a",1,"b"]})", {"a", "b"}},
      {R"({"failed_source_names":[]})", {}},
      {R"([])", {}},
      {R"({"failed_source_names":"a"})", {}},
      {R"({"nodes":[]})", {}},
      {"not json", {}},
      {R"({"failed_source_names":["a"]} x)", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(read_failed_source_names(row.json), row.expected);
  }
}

TEST(ProtocolUnsupportedByEngine, MihomoMarksOnlyShadowTls) {
  struct Row {
    std::string protocol;
    bool marked;
  };
  // Matching ignores case but does not trim: " shadowtls" with a leading space is not marked.
  const std::vector<Row> rows = {
      {"ShadowTLS", true}, {"shadowtls", true}, {"vless", false},
      {"ssr", false},      {"", false},         {" shadowtls", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.protocol);
    EXPECT_EQ(protocol_unsupported_by_engine(node::EngineType::Mihomo, row.protocol), row.marked);
  }
  // Another engine's table applies to the lowered name as well.
  EXPECT_TRUE(protocol_unsupported_by_engine(node::EngineType::SingBox, "SSR"));
}

TEST(SetPanelUiLocale, NegotiatesThroughTheLocaleTable) {
  struct Row {
    std::string language;
    std::optional<std::string> tag;
  };
  // Underscore forms and the Hant script subtag map to tags, and surrounding whitespace is
  // trimmed. Uppercase "ZH", an already hyphenated "zh-TW", an unlisted language and empty input
  // negotiate to nothing.
  const std::vector<Row> rows = {
      {"zh", "zh-CN"},         {"zh_CN", "zh-CN"},   {"zh_TW", "zh-TW"}, {" zh_Hant\t", "zh-TW"},
      {"en", "en-US"},         {"ja", "ja-JP"},      {"ko", "ko-KR"},    {"vi", "vi-VN"},
      {"ru", "ru-RU"},         {"fa", "fa-IR"},      {"ar", "ar-SA"},    {"ZH", std::nullopt},
      {"zh-TW", std::nullopt}, {"de", std::nullopt}, {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.language);
    // Setting "en" first makes each nullopt row prove that a failed negotiation clears the locale
    // rather than leaving the previous one in place.
    panel::set_ui_locale("en");  // something to replace or clear
    set_panel_ui_locale(row.language);
    EXPECT_EQ(panel::current_ui_locale(), row.tag);
  }
}

TEST(SetPanelUiLocale, LogsTheRequestAndTheNegotiatedTag) {
  LogCapture capture;
  set_panel_ui_locale(" zh_Hant ");
  // The first line logs the raw request with its spaces kept. The second adds the negotiated tag
  // in an optional-style rendering.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "INFO proxy_ffi::quelt_core::panel: [Panel] 设置 UI locale 协商 locale= zh_Hant ",
                "DEBUG proxy_panel::client: [panel] UI locale 协商更新 locale= zh_Hant  "
                "bcp47=Some(\"zh-TW\")",
            }));
  // Clears the process-wide locale so later tests start without one.
  panel::set_ui_locale("");
}

}  // namespace
}  // namespace quelt
