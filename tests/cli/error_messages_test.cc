/*
 * Checks the message table for error codes. Every code in kErrorCodes must give a message whose %N
 * placeholders are exactly 1 through its param_count, and whose length lies between 12 and 79
 * bytes. Placeholder filling is pinned by exact strings, including codes that give no message
 * because they differ in case, spacing or length. user_message_for_error is tested for preferring
 * a non-blank server message and falling back to the code's message or to a code[params] form,
 * with terminal control characters removed.
 */
#include "cli/error_messages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/error_codes.h"

namespace quelt::cli {
namespace {

// The placeholders "%1".."%9" a message holds.
std::set<int> placeholders(const std::string& message) {
  // A set, so a message that uses %1 twice still yields {1}; a '%' followed by anything other than
  // 1-9 is skipped.
  std::set<int> found;
  for (std::size_t at = message.find('%'); at != std::string::npos;
       at = message.find('%', at + 1)) {
    // The at + 1 < size check keeps the read of the next character in range when '%' is the last
    // character.
    if (at + 1 < message.size() && message[at + 1] >= '1' && message[at + 1] <= '9') {
      // Subtracting '0' turns the digit character into its value, e.g. '3' becomes 3.
      found.insert(message[at + 1] - '0');
    }
  }
  return found;
}

TEST(ErrorMessages, EveryCodeHasAMessageWithItsPlaceholders) {
  for (const ErrorCodeInfo& row : kErrorCodes) {
    SCOPED_TRACE(row.code);
    // With no parameters nothing is filled in, so the raw placeholders stay in the text for the
    // check below.
    const auto message = error_message_for_code(row.code, {});
    ASSERT_TRUE(message.has_value());
    std::set<int> expected;
    // For param_count 2 the expected set is {1, 2}; for 0 it stays empty.
    for (int i = 1; i <= row.param_count; ++i) expected.insert(i);
    EXPECT_EQ(placeholders(*message), expected);
    // size() counts bytes, not characters, so these bounds apply to the encoded text.
    EXPECT_GE(message->size(), 12u);
    EXPECT_LE(message->size(), 79u);
  }
}

// The rows show that an extra parameter is ignored, and that a missing one leaves its placeholder
// as written, e.g. "%2".
TEST(ErrorMessages, FillsPlaceholdersInOrder) {
  struct Case {
    std::string code;
    std::vector<std::string> params;
    std::optional<std::string> message;
  } const cases[] = {
      {"engine_process_died", {"137"}, "代理进程异常退出 (code 137)"},
      {"engine_reload_failed", {"mihomo", "x"}, "配置重载失败 (mihomo: x)"},
      {"engine_reload_failed", {"x"}, "配置重载失败 (x: %2)"},
      // A first parameter holding "%2" gets the second one filled in too.
      {"engine_reload_failed", {"a%2", "b"}, "配置重载失败 (ab: b)"},
      {"net_http_status", {"502", "ignored"}, "服务器返回 HTTP 502"},
      {"config_protocol_unsupported", {"VLESS Encryption"}, "不支持的协议: VLESS Encryption"},
      {"engine_not_running", {}, "代理未运行"},
      {"ENGINE_NOT_RUNNING", {}, std::nullopt},
      {"engine_not_running ", {}, std::nullopt},
      {"engine", {}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Codes are matched exactly: upper case, a trailing space, a prefix or the empty string all
    // give nullopt.
    EXPECT_EQ(error_message_for_code(c.code, c.params), c.message);
  }
}

// The server message is trimmed, including the ideographic space U+3000. A blank one falls back to
// the code's own message. An unknown code with no message prints as code[params joined by |], and
// one with a blank message as "code: " followed by that message.
TEST(ErrorMessages, UserMessagePrefersTheServersWords) {
  struct Case {
    CoreError error;
    std::string text;
  } const cases[] = {
      {{"engine_start_failed", {}, "  节点不可用 \n"}, "节点不可用"},
      {{"no_such_code", {"a", "b"}, "节点不可用"}, "节点不可用"},
      {{"engine_start_timeout", {}, " \t\u3000"}, "引擎启动超时"},
      {{"engine_node_not_found", {"香港 01"}, std::nullopt}, "未找到节点 香港 01"},
      {{"no_such_code", {"a", "b"}, std::nullopt}, "no_such_code[a|b]"},
      {{"no_such_code", {}, "  "}, "no_such_code:   "},
      // What a panel or a subscription wrote reaches the terminal printable.
      {{"panel_login_failed", {}, "\x1b]0;T\x07密码\u202e错误"}, "]0;T密码错误"},
      {{"engine_node_not_found", {"香港\x1b[2J 01"}, std::nullopt}, "未找到节点 香港[2J 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.code);
    EXPECT_EQ(user_message_for_error(c.error), c.text);
  }
}

}  // namespace
}  // namespace quelt::cli
