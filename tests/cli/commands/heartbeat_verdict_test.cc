#include "cli/commands/heartbeat_verdict.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::cli {
namespace {

TEST(HeartbeatVerdict, ReadsTheLoopsVerdict) {
  struct Row {
    std::string status;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Row rows[] = {
      {R"({"allowed":false,"matched_rule":"x","message":"","blocked_at":5})", 2, "",
       "  ⚠️  设备使用受限 [x]\n"},
      {R"({"allowed":false,"message":"超出设备数","blocked_at":5})", 2, "",
       "  ⚠️  设备使用受限 [device_limit]\n     原因: 超出设备数\n"},
      // The report server's texts reach the terminal without its commands.
      {R"({"allowed":false,"matched_rule":"r\u001b]0;T\u0007","message":"a\u001b[2J\nb\u202e"})", 2,
       "", "  ⚠️  设备使用受限 [r]0;T]\n     原因: a[2J\nb\n"},
      {R"({"allowed":true,"online_count":3,"device_limit":-1,"blocked_at":0})", 0,
       "  ✅ 上报成功 (在线 3/0)\n", ""},
      {R"({"allowed":"false","online_count":"3","blocked_at":0})", 0, "  ✅ 上报成功 (在线 0/0)\n",
       ""},
      // No verdict of the loop yet: the start's status, or nothing stored.
      {R"({"allowed":true,"status":"running"})", 1, "",
       "  ⚠️  心跳未确认（未收到上报结果），无法确认设备是否受限\n"},
      {R"({"status":"idle"})", 1, "",
       "  ⚠️  心跳未确认（未收到上报结果），无法确认设备是否受限\n"},
      {"[1] ", 1, "",
       "  ⚠️  心跳未确认（未收到上报结果），无法确认设备是否受限\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    const HeartbeatVerdict verdict = heartbeat_verdict(row.status);
    EXPECT_EQ(verdict.exit_code, row.exit_code);
    EXPECT_EQ(verdict.out, row.out);
    EXPECT_EQ(verdict.err, row.err);
    EXPECT_EQ(verdict.parse_error, "");
  }
}

TEST(HeartbeatVerdict, TrailingTextIsAnUnknownStatus) {
  const HeartbeatVerdict verdict = heartbeat_verdict(R"({"allowed":true} x)");
  EXPECT_EQ(verdict.exit_code, 1);
  EXPECT_EQ(verdict.out, "");
  EXPECT_EQ(
      verdict.err,
      "  ⚠️  心跳状态未知（状态解析失败），无法确认设备是否受限\n");
  EXPECT_NE(verdict.parse_error, "");
}

}  // namespace
}  // namespace quelt::cli
