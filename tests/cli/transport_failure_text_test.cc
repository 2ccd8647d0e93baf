/*
 * Checks that transport_failure_text turns each HTTP error kind into a fixed message with the host
 * in parentheses; connect, TLS and proxy failures share one message.
 */
#include "cli/transport_failure_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::cli {
namespace {

using Kind = http::HttpError::Kind;

TEST(TransportFailureText, NamesTheKindInWordsWithTheHost) {
  struct Row {
    Kind kind;
    std::string host;
    std::string text;
  };
  // In the last two rows an empty host drops the parentheses, and the escape byte in a host is
  // removed while the rest of it stays as plain text.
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
    EXPECT_EQ(transport_failure_text({.kind = row.kind, .host = row.host}), row.text);
  }
}

}  // namespace
}  // namespace quelt::cli
