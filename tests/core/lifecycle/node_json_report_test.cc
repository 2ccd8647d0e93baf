/*
 * Tests parse_nodes_with_telemetry, which reports a failed node JSON parse as one warning log
 * line. When telemetry is running it also sends one error event, with call-site and classify tags
 * and extras for length, node count hint, array shape, error line and message. The report must
 * never carry the input text itself, and long messages are cut to kNodeJsonErrorMessageMax. The
 * tags and extras set for the event do not stay in the scope afterwards.
 */
#include "core/lifecycle/node_json_report.h"

#include <gtest/gtest.h>

#include <string>

#include "node/standard_node.h"
#include "support/log_capture.h"
#include "support/telemetry_recorder.h"

namespace quelt {
namespace {

// A node list whose second node, on line 2, carries its password where the
// port belongs: the reader's message would quote it.
std::string bad_list() {
  node::StandardNode good;
  good.id = "a";
  good.name = "n1";
  good.server = "s";
  good.port = 1;
  good.protocol = node::Trojan{};
  std::string text = "  [";
  good.serialize(text);
  return text + ",\n{\"id\":\"b\",\"name\":\"n2\",\"server\":\"s\",\"port\":\"hunter2-secret\"}]";
}

class NodeJsonReportTest : public ::testing::Test {
 protected:
  void SetUp() override { telemetry_.start(); }
  testing::TelemetryRecorder telemetry_;
  testing::LogCapture logs_;
};

TEST_F(NodeJsonReportTest, ReportsShapeAndPositionButNeverTheText) {
  const std::string list = bad_list();
  const auto parsed = node::parse_node_list_json(list);
  ASSERT_FALSE(parsed.has_value());
  parse_nodes_with_telemetry(telemetry_.guard(), "engine_start.array", list, parsed.error());

  const auto warned = logs_.find("[node_json] 节点 JSON 反序列化失败: ");
  ASSERT_EQ(warned.size(), 1u);
  const std::string line = testing::LogCapture::render_line(warned[0]);
  EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  EXPECT_NE(line.find("call_site=engine_start.array"), std::string::npos) << line;
  // The two node objects give node_count_hint=2 even though the parse failed.
  EXPECT_NE(line.find("node_count_hint=2"), std::string::npos) << line;
  EXPECT_NE(line.find("starts_with_array=true"), std::string::npos) << line;
  EXPECT_NE(line.find("err.classify=Data"), std::string::npos) << line;
  EXPECT_NE(line.find("err.line=2"), std::string::npos) << line;

  const auto events = telemetry_.events();
  ASSERT_EQ(events.size(), 1u);
  const json::Value& event = events[0];
  EXPECT_EQ(event["message"], "node_json parse failed at engine_start.array (Data)");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["tags"]["node_json.call_site"], "engine_start.array");
  EXPECT_EQ(event["tags"]["node_json.classify"], "Data");
  // The length is in bytes of the whole input, leading spaces included.
  EXPECT_EQ(event["extra"]["node_json.len"], list.size());
  EXPECT_EQ(event["extra"]["node_json.node_count_hint"], 2);
  EXPECT_EQ(event["extra"]["node_json.starts_with_array"], true);
  EXPECT_EQ(event["extra"]["node_json.err_line"], 2);
  const std::string message = event["extra"]["node_json.err_msg"];
  EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
  EXPECT_NE(message.find(" at line 2 column "), std::string::npos) << message;
  // Dumping the whole event checks that no field anywhere carries the password.
  EXPECT_EQ(json::dump(event).find("hunter2"), std::string::npos);

  // The report's scope ends with it.
  const json::Value later = telemetry_.scope_snapshot();
  EXPECT_FALSE(later["tags"].contains("node_json.call_site"));
  EXPECT_FALSE(later.contains("extra") && later["extra"].contains("node_json.len"));
}

TEST_F(NodeJsonReportTest, CutsLongMessagesAndClassifiesEndOfInput) {
  json::JsonError error;
  error.kind = json::JsonError::Kind::Eof;
  error.message = "missing field `" + std::string(600, 'x') + "`";
  // Input starting with { after a space is not an array and hints one node; the error line is
  // never set here, and the report carries it as 0.
  parse_nodes_with_telemetry(telemetry_.guard(), "select.single", " {\"id\": ", error);

  const auto events = telemetry_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["tags"]["node_json.classify"], "Eof");
  EXPECT_EQ(events[0]["extra"]["node_json.starts_with_array"], false);
  EXPECT_EQ(events[0]["extra"]["node_json.node_count_hint"], 1);
  EXPECT_EQ(events[0]["extra"]["node_json.err_line"], 0);
  // The 600 x's push the message past the limit, so it is cut to exactly the maximum.
  EXPECT_EQ(events[0]["extra"]["node_json.err_msg"].get<std::string>().size(),
            kNodeJsonErrorMessageMax);
}

TEST(NodeJsonReport, OnlyLogsWithoutTelemetry) {
  // A guard that was never started sends no event, but the log line still carries the message with
  // its line and column.
  TelemetryGuard unset;
  testing::LogCapture logs;
  json::JsonError error;
  error.kind = json::JsonError::Kind::Syntax;
  error.message = "trailing characters";
  error.line = 1;
  error.column = 3;
  parse_nodes_with_telemetry(unset, "engine_start.single", "{}]", error);
  EXPECT_TRUE(
      logs.contains("[node_json] 节点 JSON 反序列化失败: trailing characters at line 1 "
                    "column 3"));
}

}  // namespace
}  // namespace quelt
