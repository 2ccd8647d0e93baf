#include "subscription/subscription_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_expect.h"
#include "support/log_capture.h"
#include "support/memory_ceiling.h"

namespace quelt::subscription {
namespace {

using testing::b64;
using testing::b64url;
using Lines = std::vector<std::string>;

constexpr std::string_view kTarget = "proxy_subscription::parser: ";

// The captured log lines with the elapsed milliseconds of the summary line
// replaced by "N", so that whole lines can be compared.
Lines stable_lines(const quelt::testing::LogCapture& capture) {
  Lines lines;
  for (std::string line : capture.lines()) {
    const std::size_t at = line.find("耗时=");
    if (at != std::string::npos) {
      const std::size_t digits = at + std::string_view("耗时=").size();
      const std::size_t end = line.find("ms", digits);
      line.replace(digits, end - digits, "N");
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// The parser's own lines (the entry readers log theirs in between).
Lines parser_lines(const quelt::testing::LogCapture& capture) {
  Lines lines;
  for (std::string& line : stable_lines(capture)) {
    if (line.find("[SubscriptionParser]") != std::string::npos) lines.push_back(std::move(line));
  }
  return lines;
}

std::string info(std::string_view message) {
  return "INFO " + std::string(kTarget) + std::string(message);
}
std::string warn(std::string_view message) {
  return "WARN " + std::string(kTarget) + std::string(message);
}

std::string start_line(std::size_t raw, std::size_t trimmed) {
  return info("[SubscriptionParser] parse 开始 raw_len=" + std::to_string(raw) +
              "b after_trim_len=" + std::to_string(trimmed) + "b");
}

// Real-world lines of every scheme the list reader reads.
const Lines& sample_links() {
  static const Lines links = {
      "vmess://" + b64(R"({"v":"2","ps":"🇭🇰 HK 01","add":"hk.example.com","port":"443",)"
                       R"("id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0","net":"ws",)"
                       R"("host":"hk.example.com","path":"/v","tls":"tls"})"),
      "vless://3f1e7c52-5b0e-4c1a-9d35-2a8c1f0e4b6d@203.0.113.10:443?encryption=none&"
      "flow=xtls-rprx-vision&security=reality&sni=www.microsoft.com&fp=chrome&pbk=Sb&sid=6b&"
      "type=tcp#JP%20Reality",
      "ss://" + b64url("aes-256-gcm:pw") +
          "@ss.example.com:8388/?plugin=obfs-local%3Bobfs%3Dhttp#SS",
      "ss://" + b64("chacha20-ietf-poly1305:pw@legacy.example.com:8388") + "#Legacy",
      "ssr://" + b64url("ssr.example.com:8388:origin:aes-256-cfb:plain:" + b64url("pw") +
                        "/?remarks=" + b64url("SSR 1")),
      "trojan://pw@trojan.example.com:443?sni=trojan.example.com#Trojan",
      "hysteria2://pw@hy.example.com:443/?obfs=salamander&obfs-password=x#Hy2",
      "hy2://pw@hy.example.com:443#Hy2-short",
      "tuic://u:p@tuic.example.com:443?congestion_control=bbr&alpn=h3#TUIC",
      "anytls://pw@anytls.example.com:443#AnyTLS",
  };
  return links;
}

std::string joined(const Lines& lines, std::string_view separator) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += separator;
    out += line;
  }
  return out;
}

std::vector<std::string> names_of(const std::vector<node::StandardNode>& nodes) {
  std::vector<std::string> names;
  for (const auto& node : nodes) names.push_back(node.name);
  return names;
}

const Lines kSampleNames = {"🇭🇰 HK 01", "JP Reality", "SS",        "Legacy", "SSR 1",
                            "Trojan",   "Hy2",        "Hy2-short", "TUIC",   "AnyTLS"};
constexpr std::string_view kSampleCounts =
    R"({"vmess": 1, "vless": 1, "ss": 2, "ssr": 1, "trojan": 1, "hy2": 2, "tuic": 1, "anytls": 1})";

TEST(SubscriptionParserParse, ReadsAPlainShareLinkListOfEveryScheme) {
  const std::string text = joined(sample_links(), "\r\n") + "\r\n";
  quelt::testing::LogCapture capture;
  const auto nodes = SubscriptionParser::parse(text);
  ASSERT_TRUE(nodes.has_value()) << nodes.error().text();
  EXPECT_EQ(names_of(*nodes), kSampleNames);
  const Lines lines = stable_lines(capture);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], start_line(text.size(), text.size() - 2 - (sample_links().size() - 1)));
  EXPECT_EQ(lines[1], info("[SubscriptionParser] 检测格式: URI List"));
  EXPECT_EQ(lines[lines.size() - 2],
            info("✓ [SubscriptionParser] parse_uri_list 完成 total=10 uri_lines=10 skipped=0 "
                 "kept=10"));
  EXPECT_EQ(lines.back(), info("[SubscriptionParser] 解析完成 共 10 节点 协议分布=" +
                               std::string(kSampleCounts) + " 耗时=Nms format=URI List"));
}

TEST(SubscriptionParserParse, ReadsBase64WrappedAt76ColumnsAndUrlSafeWithoutPadding) {
  const std::string list = joined(sample_links(), "\n");
  std::string wrapped;
  const std::string encoded = b64(list);
  for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
  for (const std::string& text : {wrapped, b64url(list), "\xEF\xBB\xBF" + b64url(list + "\n")}) {
    SCOPED_TRACE(text.substr(0, 40));
    quelt::testing::LogCapture capture;
    const auto nodes = SubscriptionParser::parse(text);
    ASSERT_TRUE(nodes.has_value()) << nodes.error().text();
    EXPECT_EQ(names_of(*nodes), kSampleNames);
    const Lines lines = stable_lines(capture);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], info("[SubscriptionParser] 检测格式: Base64"));
    EXPECT_EQ(lines.back(), info("[SubscriptionParser] 解析完成 共 10 节点 协议分布=" +
                                 std::string(kSampleCounts) + " 耗时=Nms format=Base64"));
  }
}

TEST(SubscriptionParserParse, LogsTheWholeRunOfAMixedList) {
  const std::string text =
      "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF  <p>see https://x.example/sub/TOKEN</p>\n"
      "trojan://pw@t.example:443#T\n\n"
      "vmess://!!!\n"
      "\xEF\xBB\xBFss://" +
      b64("aes-256-gcm:pw") + "@h:1#inner-bom\n";
  quelt::testing::LogCapture capture;
  const auto nodes = SubscriptionParser::parse(text);
  ASSERT_TRUE(nodes.has_value()) << nodes.error().text();
  EXPECT_EQ(names_of(*nodes), Lines{"T"});
  const Lines expected = {
      start_line(text.size(), text.size() - 9 - 2 - 1),
      info("[SubscriptionParser] 检测格式: URI List"),
      "DEBUG proxy_subscription::parser: [SubscriptionParser] 跳过非节点 URI 行 "
      "head=<p>see https://x.example/sub/<redacted></p>",
      warn("[parser] vmess Base64 解码失败 raw_len=3"),
      "DEBUG proxy_subscription::parser: [SubscriptionParser] 跳过非节点 URI 行 "
      "head=\xEF\xBB\xBFss://<redacted>@h:1#inner-bom",
      warn("⚠ [SubscriptionParser] parse_uri_list 部分行未解析（详见上方 parser warn） total=4 "
           "failed=1"),
      info("✓ [SubscriptionParser] parse_uri_list 完成 total=4 uri_lines=2 skipped=2 kept=1"),
      info("[SubscriptionParser] 解析完成 共 1 节点 协议分布={\"trojan\": 1} 耗时=Nms format=URI "
           "List"),
  };
  EXPECT_EQ(stable_lines(capture), expected);
}

TEST(SubscriptionParserParse, FailsForDocumentsAsAWhole) {
  struct Row {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::string not_utf8 = b64("vmess://\xff\xfe");
  const std::vector<Row> rows = {
      {"only byte-order marks and blanks", "\xEF\xBB\xBF\xEF\xBB\xBF \r\n\t\u3000",
       "Invalid format: 订阅内容为空"},
      {"no share link in the list: two failed scheme lines, an HTML tag, two empty lines",
       "vmess://bad\n\n<html>\n  \nss://nocolon@h:1",
       "Invalid format: 未解析出任何节点：共 3 行，其中 2 行是节点 URI（2 行解析失败），1 行非 URI "
       "已跳过"},
      {"base64 of lines without a node", b64("hello\nworld"),
       "Invalid format: 未解析出任何节点：共 2 行，其中 0 行是节点 URI（0 行解析失败），2 行非 URI "
       "已跳过"},
      {"upper-case schemes are not schemes", "VMESS://abc\nVLESS://def",
       "Decode error: 订阅内容既不是 Base64，也不含任何可识别的节点 URI 行（可能是 HTML 错误页 / "
       "登录页），开头内容: VMESS://abc\nVLESS://def"},
      {"base64 whose bytes are not UTF-8", not_utf8,
       "Decode error: 订阅内容既不是 Base64，也不含任何可识别的节点 URI 行（可能是 HTML 错误页 / "
       "登录页），开头内容: " +
           not_utf8},
      {"an HTML login page, cut at 80 bytes and redacted",
       "<html><body>Login at https://panel.example/link/SECRET or mail admin@example.com now "
       "please</body></html>",
       "Decode error: 订阅内容既不是 Base64，也不含任何可识别的节点 URI 行（可能是 HTML 错误页 / "
       "登录页），开头内容: <html><body>Login at https://panel.example/link/<redacted> or mail "
       "adm***@example.com"},
      {"capital-P Proxies is not Clash", "Proxies:\n  - name: a",
       "Decode error: 订阅内容既不是 Base64，也不含任何可识别的节点 URI 行（可能是 HTML 错误页 / "
       "登录页），开头内容: Proxies:\n  - name: a"},
      {"an array mentioning outbounds is sing-box", R"([{"name": "outbounds", "x": 1}])",
       "Parse error: 未找到 outbounds 数组"},
      {"an object without outbounds or servers", R"({"b": 1, "a": {"outbounds": 2}})",
       "Parse error: 未找到 outbounds 数组"},
      {"servers that are not an array", R"({"servers": 5})", "Parse error: SIP008 格式无效"},
      {"a share link named proxies: is read as YAML", "ss://a@h:1#proxies: x",
       "Parse error: 未找到 proxies 列表"},
      {"proxies that are not a sequence", "port: 7890\nmode: rule\nproxies: 5",
       "Parse error: 未找到 proxies 列表"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto nodes = SubscriptionParser::parse(row.text);
    ASSERT_FALSE(nodes.has_value());
    EXPECT_EQ(nodes.error().text(), row.error);
  }
}

TEST(SubscriptionParserParse, LogsTheTopLevelKeysOfADocumentWithoutItsList) {
  struct Row {
    std::string text;
    std::string line;
  };
  const std::vector<Row> rows = {
      {R"([{"name": "outbounds"}])",
       warn("[SubscriptionParser] sing-box JSON 缺少 outbounds 数组 (顶层 keys=None)")},
      {R"({"b": 1, "a\n": {"outbounds": 2}})",
       warn(
           R"([SubscriptionParser] sing-box JSON 缺少 outbounds 数组 (顶层 keys=Some(["a\n", "b"])))")},
      {"port: 7890\nmode: rule\nproxies: {a: 1}",
       warn(
           R"([SubscriptionParser] Clash YAML 缺少 proxies 列表 (顶层 keys=Some(["port", "mode", "proxies"])))")},
      {"- proxies: []", warn("[SubscriptionParser] Clash YAML 缺少 proxies 列表 (顶层 keys=None)")},
      {R"({"servers": {"a": 1}})",
       "ERROR proxy_subscription::parser: ❌ [SubscriptionParser] SIP008 顶层既不是 {servers:[]} "
       "也不是数组"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    quelt::testing::LogCapture capture;
    EXPECT_FALSE(SubscriptionParser::parse(row.text).has_value());
    const Lines lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], row.line);
  }
}

TEST(SubscriptionParserParse, ReportsUnreadableDocumentsWithARedactedHead) {
  struct Row {
    std::string text;
    std::string error;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"{\"outbounds\": [{\"type\": \"trojan\", \"password\": \"hunter2\", \"server\": ",
       "Parse error: JSON 解析失败: EOF while parsing a value at line 1 column 66",
       warn("[SubscriptionParser] sing-box JSON 解析失败 in_len=66 首80字={\"outbounds\": "
            "[{\"type\": \"trojan\", \"password\": <redacted>, \"server\": err=EOF while parsing "
            "a value at line 1 column 66")},
      {"[{\"server\": \"h\", \"password\": \"pw\"} x",
       "Parse error: JSON 解析失败: expected `,` or `]` at line 1 column 36",
       warn("[SubscriptionParser] SIP008 JSON 解析失败 in_len=36 首80字=[{\"server\": \"h\", "
            "\"password\": <redacted>} x err=expected `,` or `]` at line 1 column 36")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    quelt::testing::LogCapture capture;
    const auto nodes = SubscriptionParser::parse(row.text);
    ASSERT_FALSE(nodes.has_value());
    EXPECT_EQ(nodes.error().text(), row.error);
    const Lines lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], row.line);
  }
}

TEST(SubscriptionParserParse, RefusesYamlThatIsNotExactlyOneDocument) {
  for (std::string_view text :
       {"proxies: []\n---\nproxies: []", "proxies: [\n  {name: a, password: x"}) {
    SCOPED_TRACE(text);
    quelt::testing::LogCapture capture;
    const auto nodes = SubscriptionParser::parse(text);
    ASSERT_FALSE(nodes.has_value());
    EXPECT_EQ(nodes.error().kind, SubscriptionError::Kind::Parse);
    EXPECT_TRUE(nodes.error().message.starts_with("YAML 解析失败: ")) << nodes.error().message;
    const Lines lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[2].starts_with(warn("[SubscriptionParser] Clash YAML 解析失败 in_len=")))
        << lines[2];
    EXPECT_EQ(lines[2].find("password: x"), std::string::npos) << lines[2];
  }
}

// Proxies become nodes while the document is still being read: aliases of
// earlier proxies still read, and a document found broken later logs
// nothing of the proxies read before the fault.
TEST(SubscriptionParserParse, ClashProxiesReadAsTheyComeKeepWholeDocumentResults) {
  const std::string proxies =
      "proxies:\n"
      "  - &a {name: a, server: s.test, port: 1, type: ss, password: x, plugin: obfs}\n"
      "  - *a\n"
      "  - {<<: *a, name: b}\n";
  {
    quelt::testing::LogCapture capture;
    const auto nodes = SubscriptionParser::parse(proxies);
    ASSERT_TRUE(nodes.has_value()) << nodes.error().text();
    ASSERT_EQ(nodes->size(), 3u);
    EXPECT_EQ((*nodes)[1].name, "a");
    EXPECT_EQ((*nodes)[2].name, "b");
    EXPECT_EQ((*nodes)[2].extra.at("plugin"), "obfs");
    const Lines lines = stable_lines(capture);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], info("[parser] Clash 插件已解析进 extra node=a plugin=obfs"));
    EXPECT_EQ(lines[4], info("[parser] Clash 插件已解析进 extra node=b plugin=obfs"));
  }
  {
    const std::string broken = proxies + "  - {name: c\n";
    quelt::testing::LogCapture capture;
    const auto nodes = SubscriptionParser::parse(broken);
    ASSERT_FALSE(nodes.has_value());
    EXPECT_TRUE(nodes.error().message.starts_with("YAML 解析失败: ")) << nodes.error().message;
    const Lines lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[2].starts_with(warn("[SubscriptionParser] Clash YAML 解析失败 in_len=")))
        << lines[2];
  }
}

// Each list closes around everything nested in it, and two more aliases of
// the base list follow it: the aliases alone pass the expansion budget
// only near the outermost levels, while a copy of every anchored list would
// hold the sum over all levels (gigabytes).
std::string aliases_after_nested_anchored_lists(std::size_t levels, std::size_t base_values) {
  std::string text = "base: &b [x";
  for (std::size_t i = 1; i < base_values; ++i) text += ", x";
  text += "]\nproxies:\n  - ";
  for (std::size_t i = 0; i < levels; ++i) text += "&l" + std::to_string(i) + " [";
  text += "*b";
  for (std::size_t i = 0; i < levels; ++i) text += ", *b, *b]";
  return text + "\n";
}

std::string many_proxies(std::size_t count) {
  std::string text = "proxies:\n";
  for (std::size_t i = 0; i < count; ++i) {
    text += "  - {name: n" + std::to_string(i) +
            ", type: ss, server: s.test, port: 8388, cipher: aes-128-gcm, password: pw}\n";
  }
  return text;
}

TEST(SubscriptionParserParse, HostileYamlStaysWithinAMemoryCeiling) {
  if (!quelt::testing::memory_ceiling_supported()) {
    GTEST_SKIP() << "an address-space ceiling cannot be set under AddressSanitizer";
  }
  struct Row {
    std::string name;
    std::string text;
    std::string outcome;
  };
  const Row rows[] = {
      {"aliases after 120 nested anchored lists", aliases_after_nested_anchored_lists(120, 4500),
       "YAML 解析失败: document expands beyond the size limit"},
      {"8 MB without aliases", many_proxies(100'000), "100000 nodes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto run = quelt::testing::run_with_memory_ceiling(std::size_t{512} << 20, [&] {
      auto nodes = SubscriptionParser::parse(row.text);
      return nodes ? std::to_string(nodes->size()) + " nodes" : nodes.error().message;
    });
    ASSERT_TRUE(run.exited) << run.failure;
    EXPECT_TRUE(run.output.starts_with(row.outcome)) << run.output;
  }
}

TEST(SubscriptionParserParse, StructuredDocumentsWithoutUsableEntriesSucceedEmpty) {
  struct Row {
    std::string text;
    Lines reader_lines;  // the parser's lines between the format line and the summary
    std::string format;
  };
  const std::vector<Row> rows = {
      {R"({"outbounds": [{"type": "direct"}, {"type": "block"}, {"type": "dns"},
                         {"type": "selector"}, {"type": "urltest"}]})",
       {info("✓ [SubscriptionParser] sing-box JSON 解析统计 total=5 kept=0 skipped_internal=5 "
             "skipped_unsupported=0")},
       "sing-box JSON"},
      {"[1, \"x\"]",
       {warn("⚠ [SubscriptionParser] SIP008 部分 entry 缺字段，跳过 total=2 failed=2 shape=root[]"),
        info("✓ [SubscriptionParser] SIP008 解析统计 total=2 kept=0 shape=root[]")},
       "SIP008"},
      {R"({"servers": []})",
       {info("✓ [SubscriptionParser] SIP008 解析统计 total=0 kept=0 shape=servers[]")},
       "SIP008"},
      {"proxies: []\nrules: []", {}, "Clash YAML"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    quelt::testing::LogCapture capture;
    const auto nodes = SubscriptionParser::parse(row.text);
    ASSERT_TRUE(nodes.has_value()) << nodes.error().text();
    EXPECT_TRUE(nodes->empty());
    Lines expected = {start_line(row.text.size(), row.text.size()),
                      info("[SubscriptionParser] 检测格式: " + row.format)};
    expected.insert(expected.end(), row.reader_lines.begin(), row.reader_lines.end());
    expected.push_back(
        info("[SubscriptionParser] 解析完成 共 0 节点 协议分布={} 耗时=Nms format=" + row.format));
    EXPECT_EQ(parser_lines(capture), expected);
  }
}

TEST(SubscriptionParserParse, LogsEmptyContentAndTheBase64Attempt) {
  {
    quelt::testing::LogCapture capture;
    EXPECT_FALSE(SubscriptionParser::parse("\xEF\xBB\xBF \n").has_value());
    EXPECT_EQ(capture.lines(), (Lines{start_line(5, 0), warn("[SubscriptionParser] 内容为空")}));
  }
  quelt::testing::LogCapture capture;
  EXPECT_FALSE(SubscriptionParser::parse("@@@@").has_value());
  EXPECT_EQ(capture.lines(),
            (Lines{start_line(4, 4),
                   "DEBUG proxy_subscription::parser: [SubscriptionParser] 无明文 scheme,按 "
                   "base64-wrapped 格式尝试 len=4b",
                   info("[SubscriptionParser] 检测格式: Base64")}));
}

TEST(ParseUriList, KeepsLineOrderAndCountsWhatItSkips) {
  const auto nodes = parse_uri_list("tuic://u:p@a:1#A\r\n \nnot a link\ntrojan://p@b:2#B");
  ASSERT_TRUE(nodes.has_value());
  EXPECT_EQ(names_of(*nodes), (Lines{"A", "B"}));
  const auto none = parse_uri_list("");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(
      none.error(),
      SubscriptionError::invalid_format(
          "未解析出任何节点：共 0 行，其中 0 行是节点 URI（0 行解析失败），0 行非 URI 已跳过"));
}

}  // namespace
}  // namespace quelt::subscription
