/*
 * Tests how a failed core operation becomes printed text. core_failure_text joins a prefix, a
 * heading and a cause taken from the error. failure_reason picks the most specific text an error
 * carries, and transport_failure_text words a network failure kind together with its host. Errors
 * are built with CoreError::from_code and then given a detail, a server message, busy ports or a
 * transport failure. Each row pins the exact result, including redacted URL credentials and
 * removed terminal control characters.
 */
#include "cli/failure_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::cli {
namespace {

// Passing nullopt leaves the error without a detail; the output is then the heading line alone.
CoreError start_failed(std::optional<std::string> detail) {
  CoreError error = CoreError::from_code("engine_start_failed");
  error.detail = std::move(detail);
  return error;
}

// When the heading differs from the error's own message, as with 切换失败, that message becomes the
// cause and the detail is not shown.
TEST(CoreFailureText, TheCauseTakesTheMessagesPlaceOnlyWhenTheMessageRepeatsTheHeading) {
  struct Row {
    std::string heading;
    CoreError error;
    std::string text;
  };
  CoreError with_server_message = start_failed("mihomo 启动中退出 (code: 1)");
  // A server message outranks the detail: this row prints 端口被占用, not the exit line.
  with_server_message.message = "端口被占用";
  // The log form of taken ports stays in the log.
  CoreError ports_taken =
      start_failed("port_in_use(ports=[9093, 7890], owners=[(9093, [4242]), (7890, [])])");
  // The worded port list comes from busy_ports, not from the detail string. A port with no pids
  // prints without a PID clause, as 7890 does in the first row.
  ports_taken.busy_ports = {{.port = 9093, .pids = {4242}}, {.port = 7890}};
  const Row rows[] = {
      {"引擎启动失败", ports_taken,
       "  ❌ 引擎启动失败: 端口 9093 已被占用 (PID 4242)，端口 7890 已被占用\n"},
      {"引擎启动失败", start_failed(std::nullopt), "  ❌ 引擎启动失败\n"},
      {"引擎启动失败",
       start_failed("TUN 未就绪 (tun_iface_not_up)，请检查 `modprobe tun` 与 CAP_NET_ADMIN"),
       "  ❌ 引擎启动失败: TUN 未就绪 (tun_iface_not_up)，请检查 `modprobe tun` 与 CAP_NET_ADMIN\n"},
      // The engine's own fatal line, redacted, over older error lines.
      {"引擎启动失败",
       start_failed("mihomo 启动中退出 (code: 1) | level=error msg=old ⏎ fetch "
                    "https://u:p@sub.example/x fatal ⏎ level=info msg=bye\n"),
       "  ❌ 引擎启动失败: fetch https://<redacted>@sub.example/x fatal\n"},
      {"引擎启动失败",
       start_failed("start_retries_exhausted(attempts=5): exit_code=1 | level=info msg=hi ⏎ "
                    "level=error msg=\"listen tcp :7890: bind: address already in use\""),
       "  ❌ 引擎启动失败: level=error msg=\"listen tcp :7890: bind: address already in use\"\n"},
      // Quoted lines without an error: the failure itself.
      {"引擎启动失败", start_failed("mihomo 启动中退出 (code: 3) | level=info msg=hi"),
       "  ❌ 引擎启动失败: mihomo 启动中退出 (code: 3)\n"},
      {"引擎启动失败", with_server_message, "  ❌ 引擎启动失败: 端口被占用\n"},
      {"切换失败", start_failed("x"), "  ❌ 切换失败: 引擎启动失败\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The same two-space prefix and mark lead every row, and every result ends in a newline.
    EXPECT_EQ(core_failure_text("  ❌ ", row.heading, row.error), row.text);
  }
}

TEST(CoreFailureText, ALongCauseIsCut) {
  const std::string text =
      core_failure_text("", "引擎启动失败", start_failed(std::string(400, 'x')));
  // A 400-byte detail is cut to its first 160 bytes with "…" appended.
  EXPECT_EQ(text, "引擎启动失败: " + std::string(160, 'x') + "…\n");
}

TEST(FailureReason, TheMostSpecificTextTheErrorCarries) {
  struct Row {
    std::string name;
    CoreError error;
    std::string reason;
  };
  CoreError empty = CoreError::from_code("sub_fetch_failed");
  // With no message and no transport failure, the detail itself is the reason.
  empty.detail = "订阅内容为空";
  CoreError refused = CoreError::from_code("panel_auth_invalid");
  refused.message = "token is expired";
  // The message wins over a detail that is also set.
  refused.detail = "unused";
  CoreError blank = CoreError::from_code("sub_fetch_failed");
  // A detail made only of whitespace counts as none, so the code's own message is used.
  blank.detail = " \n ";
  CoreError secret = CoreError::from_code("sub_fetch_failed");
  // Only the first line is kept, the user and password in the URL become <redacted>, and the
  // escape byte is dropped while "[2J" stays.
  secret.detail = "请求失败: https://u:p@sub.example/x\x1b[2J\nsecond line";
  CoreError taken = start_failed("port_in_use(ports=[9093], owners=[(9093, [4242, 4343])])");
  taken.busy_ports = {{.port = 9093, .pids = {4242, 4343}}};
  CoreError no_answer = CoreError::from_code("sub_fetch_failed");
  no_answer.detail = "请求失败: request to http://127.0.0.1:9 failed: Couldn't connect to server";
  // A transport failure replaces the detail with the worded kind and host.
  no_answer.transport =
      TransportFailure{.kind = http::HttpError::Kind::ConnectFailed, .host = "127.0.0.1:9"};
  const Row rows[] = {
      {"an empty subscription", empty, "订阅内容为空"},
      {"a request without an answer, in words", no_answer, "无法连接服务器 (127.0.0.1:9)"},
      {"no detail", CoreError::from_code("sub_fetch_failed"), "订阅拉取失败"},
      {"a blank detail", blank, "订阅拉取失败"},
      {"the server's words come first", refused, "token is expired"},
      {"the code's own message", CoreError::from_code("net_unreachable"), "无法连接服务器"},
      {"the first line, redacted and printable", secret,
       "请求失败: https://<redacted>@sub.example/x[2J"},
      {"taken ports in words", taken, "端口 9093 已被占用 (PID 4242, 4343)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failure_reason(row.error), row.reason);
  }
}

TEST(TransportFailureText, NamesTheKindInWordsWithTheHost) {
  using Kind = http::HttpError::Kind;
  struct Row {
    Kind kind;
    std::string host;
    std::string text;
  };
  const Row rows[] = {
      {Kind::ConnectFailed, "127.0.0.1:37327", "无法连接服务器 (127.0.0.1:37327)"},
      {Kind::Tls, "panel.example", "无法连接服务器 (panel.example)"},
      {Kind::ProxyFailed, "[::1]:8080", "无法连接服务器 ([::1]:8080)"},
      {Kind::Timeout, "sub.example:8443", "请求超时 (sub.example:8443)"},
      {Kind::Dns, "nowhere.invalid", "域名解析失败，请检查网络 (nowhere.invalid)"},
      {Kind::RecvFailed, "h", "请求发送失败，请检查网络 (h)"},
      {Kind::TooManyRedirects, "h", "重定向次数过多，请切换其他线路 (h)"},
      {Kind::Other, "h", "网络错误，请检查网络 (h)"},
      {Kind::ConnectFailed, "", "无法连接服务器"},
      {Kind::ConnectFailed, "evil\x1b[2J.example", "无法连接服务器 (evil[2J.example)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // An empty host drops the parentheses entirely. A host holding an escape byte loses only that
    // byte.
    EXPECT_EQ(transport_failure_text({.kind = row.kind, .host = row.host}), row.text);
  }
}

}  // namespace
}  // namespace quelt::cli
