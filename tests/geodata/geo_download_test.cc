/*
 * Tests the geodata download path against a local HTTP server: joining mirror prefixes to release
 * paths, building requests, streaming one asset into a temporary file under size and HTML checks,
 * probing mirrors for an order, and GeoAssetEnsurer deciding which assets a config needs and
 * trying mirrors in turn. The fixture gives each ensurer five local prefixes, a monotonic clock
 * read from an atomic seconds counter the tests advance, and a fixed wall clock whose value shows
 * up in manifest records. Assertions look at files left in the directory, the manifest, the
 * requests the server saw and the log lines.
 */
#include "geodata/geo_download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "geo_test_bytes.h"
#include "geodata/embedded_geo_assets.h"
#include "geodata/geo_manifest.h"
#include "support/env_guard.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::geodata {
namespace {

using namespace std::chrono_literals;
using quelt::geodata::testing::mmdb_bytes;
using quelt::testing::Answer;
using quelt::testing::EnvGuard;
using quelt::testing::HttpServer;
using quelt::testing::LogCapture;
using quelt::testing::read_text_file;
using quelt::testing::RecordedRequest;
using quelt::testing::TempDir;
using quelt::testing::write_text_file;

// Release paths served under each mirror prefix; the probe requests the geosite path, as the probe
// tests show.
const std::string kGeositePath = "MetaCubeX/meta-rules-dat/releases/download/latest/geosite.dat";
const std::string kAsnPath = "MetaCubeX/meta-rules-dat/releases/download/latest/GeoLite2-ASN.mmdb";
// A rule using IP-ASN is what makes the ensurer report ASN.mmdb as needed.
const std::string kAsnConfig = "rules:\n  - IP-ASN,13335,DIRECT\n  - MATCH,PROXY\n";
// Padded where it is used so that it passes the size limits and only the HTML check can refuse it.
const std::string kHtml = "<!DOCTYPE html><html><body>please solve this captcha</body></html>";

// The tests rely on entry 1 of the asset table being the ASN database, whose upper limit is
// 67108864 bytes.
const GeoAssetSpec& asn_spec() { return geo_asset_table()[1]; }

// Raw answers go out byte for byte, letting a test write its own status line and Content-Length.
Answer raw_answer(std::string bytes) {
  Answer answer;
  answer.raw = std::move(bytes);
  return answer;
}

// Five local mirror prefixes on one server, an injected monotonic clock
// and a fixed wall clock.
class GeoDownloadTest : public ::testing::Test {
 protected:
  GeoDownloadTest() {
    for (int i = 0; i < 5; ++i) prefixes_.push_back(server_.url("/m" + std::to_string(i)));
  }

  // The callback is passed as on_probe_answered and gets each prefix whose probe answered; the
  // monotonic clock reads seconds_ on every call, so a test moves time by adding to it.
  std::unique_ptr<GeoAssetEnsurer> make_ensurer(
      std::function<void(const std::string&)> on_probe_answered = {}) {
    GeoEnsureOptions options;
    options.prefixes = prefixes_;
    options.on_probe_answered = std::move(on_probe_answered);
    options.monotonic_now = [this] { return MonotonicClock::time_point(seconds_.load() * 1s); };
    // Fixed at 1700000000123 ms, the value expected in the manifest's updated_at_ms.
    options.wall_now = [] { return std::chrono::system_clock::time_point(1700000000123ms); };
    return std::make_unique<GeoAssetEnsurer>(std::move(options));
  }

  std::string path(int mirror, const std::string& release) const {
    return "/m" + std::to_string(mirror) + "/" + release;
  }

  // Writes the preferred mirror into the manifest on disk, keeping any records, before an ensurer
  // reads it.
  void set_preferred(const std::string& prefix) {
    GeoManifest manifest = GeoManifest::load(dir_.path());
    manifest.preferred_mirror = prefix;
    ASSERT_TRUE(GeoManifest::save(dir_.path(), manifest).has_value());
  }

  // Sorted so comparisons do not depend on directory iteration order.
  std::vector<std::string> names_in_dir() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  HttpServer server_;
  http::HttpClient client_;
  TempDir dir_;
  std::vector<std::string> prefixes_;
  // Atomic because server handlers, such as the one in GivesUpWhenTheBudgetIsSpent, advance it
  // from the server's side while the ensurer reads it.
  std::atomic<std::int64_t> seconds_{1000};
};

TEST(GeoDownloadAddress, JoinsPrefixAndReleasePath) {
  // Trailing slashes on the prefix collapse to one separator, and a prefix that itself holds a URL
  // is kept whole.
  EXPECT_EQ(geo_download_address("https://github.com//", "a/b.dat"), "https://github.com/a/b.dat");
  EXPECT_EQ(geo_download_address("https://m.example/https://github.com", "a"),
            "https://m.example/https://github.com/a");
}

TEST(IsKnownMirror, ComparesExactly) {
  for (auto prefix : default_geo_download_prefixes()) EXPECT_TRUE(is_known_mirror(prefix));
  EXPECT_EQ(default_geo_download_prefixes().size(), 5u);
  EXPECT_EQ(default_geo_download_prefixes().back(), "https://github.com");
  // Matching is exact: a trailing slash, a leading space or a different case makes a prefix
  // unknown.
  EXPECT_FALSE(is_known_mirror("https://github.com/"));
  EXPECT_FALSE(is_known_mirror(" https://github.com"));
  EXPECT_FALSE(is_known_mirror("HTTPS://github.com"));
}

TEST(GeoRequestTimeout, GivesWholeSecondsAndAtLeastOne) {
  // Durations are cut down to whole seconds, 29900 ms giving 29 s, with one second as the floor.
  EXPECT_EQ(geo_request_timeout(400ms), 1s);
  EXPECT_EQ(geo_request_timeout(0ms), 1s);
  EXPECT_EQ(geo_request_timeout(29900ms), 29s);
  EXPECT_EQ(geo_request_timeout(30s), 30s);
}

TEST(GeoDownloadRequest, UsesOnlyAProxyItCanReadForEveryScheme) {
  struct Row {
    std::optional<std::string> proxy;
    std::optional<std::string> used;
  };
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt},
      {"127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
      {"https://127.0.0.1:8443", std::nullopt},
      {"ftp://127.0.0.1:21", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.proxy.value_or("(none)"));
    auto request = geo_download_request("https://github.com/x", row.proxy, 7s);
    EXPECT_EQ(request.proxy, row.used);
    EXPECT_EQ(request.timeout, std::optional<std::chrono::milliseconds>(7s));
    EXPECT_EQ(request.connect_timeout, 5s);
    EXPECT_TRUE(request.headers.empty());
  }
}

TEST_F(GeoDownloadTest, FetchRefusesBadAnswersAndLeavesNothingBehind) {
  const GeoAssetSpec small{.name = "x.dat",
                           .release_path = "x.dat",
                           .min_size = 64,
                           .max_size = 100,
                           .kind = GeoAssetKind::Dat};
  Answer too_long;
  // Two 60-byte chunks total 120 bytes, past the 100-byte cap, so the limit is hit while
  // streaming.
  too_long.chunks = {std::string(60, '\x0A'), std::string(60, '\x0A')};
  struct Row {
    const char* label;
    Answer answer;
    const GeoAssetSpec* spec;
    std::string error;
    bool accepted_head = true;  // the temporary file's directory was created
  };
  // The HTML page is 96 bytes, inside the 64 to 100 limits; the 404 and the 70000000-byte
  // announcement are refused on their head, before any directory is made, while the others fail
  // during or after the body.
  const std::vector<Row> rows = {
      {"HTML page", Answer::text(200, kHtml + std::string(30, ' ')), &small,
       "x.dat 返回的是 HTML 页面，不是数据库"},
      {"not found", Answer::text(404, "gone"), &small, "HTTP 404", false},
      {"streams past the cap", too_long, &small, "响应超出体积上限 100"},
      {"body shorter than announced",
       raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"), &small,
       "收到 10 字节，Content-Length 声明 100"},
      {"too small", Answer::text(200, "\x0A tiny"), &small, "x.dat 只有 6 字节，低于下限 64"},
      {"announces more than the cap",
       raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 70000000\r\n\r\n0123456789"), &asn_spec(),
       "声明体积 70000000 超出上限 67108864", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    server_.answer("GET", "/file", row.answer);
    // The directory is created only once an answer is accepted by its head.
    const auto folder = dir_ / row.label;
    auto fetched = fetch_geo_asset(client_, *row.spec, server_.url("/file"),
                                   folder / row.spec->name, std::nullopt, 30s);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), row.error);
    // Where the head was accepted the folder exists, but the failed temporary left nothing in it.
    if (row.accepted_head) {
      EXPECT_TRUE(std::filesystem::is_empty(folder));
    } else {
      EXPECT_FALSE(std::filesystem::exists(folder));
    }
  }
}

TEST_F(GeoDownloadTest, FetchStreamsIntoAnUnnamedTemporaryDirectAndWithoutUserAgent) {
  EnvGuard http_proxy("http_proxy", "http://127.0.0.1:9");
  EnvGuard all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  const GeoAssetSpec spec{.name = "x.dat",
                          .release_path = "x.dat",
                          .min_size = 64,
                          .max_size = 1000,
                          .kind = GeoAssetKind::Dat};
  Answer streamed;
  streamed.chunks = {"\x0A" + std::string(99, 'a'), std::string(100, 'b')};
  server_.answer("GET", "/file", streamed);

  const auto destination = dir_ / "x.dat";
  auto fetched =
      fetch_geo_asset(client_, spec, server_.url("/file"), destination, std::nullopt, 30s);
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  EXPECT_EQ(fetched->bytes, 200u);
  // Before commit the data sits in a file with no name in the directory, so nothing is listed.
  EXPECT_EQ(names_in_dir(), std::vector<std::string>{});
  // Commit gives the temporary its destination name; afterwards only x.dat is present.
  ASSERT_TRUE(fetched->file.commit().has_value());
  EXPECT_EQ(read_text_file(destination), "\x0A" + std::string(99, 'a') + std::string(100, 'b'));
  EXPECT_EQ(names_in_dir(), std::vector<std::string>{"x.dat"});
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(server_.requests()[0].header("User-Agent").has_value());
}

TEST_F(GeoDownloadTest, ProbeOrdersPreferredThenFastestThenSilent) {
  // Mirror 1 answers only once the probe has recorded mirror 3 as answered,
  // so mirror 3 finishes first however busy the machine is. Were mirror 3
  // never recorded, mirror 1's probe would time out and the order below
  // would fail; the limit only keeps the server from hanging. The handler
  // holds the future itself since it may outlive this body.
  std::promise<void> fast_recorded;
  std::shared_future<void> fast_recorded_seen = fast_recorded.get_future().share();
  server_.answer("GET", path(3, kGeositePath), Answer::text(200, "x"));
  server_.handle("GET", path(1, kGeositePath), [fast_recorded_seen](const RecordedRequest&) {
    fast_recorded_seen.wait_for(30s);
    return Answer::text(200, "x");
  });
  set_preferred(prefixes_[4]);

  LogCapture logs;
  auto ensurer = make_ensurer([&](const std::string& prefix) {
    if (prefix == prefixes_[3]) fast_recorded.set_value();
  });
  // Mirror 4 is preferred though it serves nothing, so it leads; answered mirrors follow by speed,
  // 3 then 1, and the silent 0 and 2 keep table order.
  EXPECT_EQ(ensurer->probe_geo_mirrors(dir_.path(), std::nullopt),
            (std::vector<std::string>{prefixes_[4], prefixes_[3], prefixes_[1], prefixes_[0],
                                      prefixes_[2]}));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "INFO proxy_config::geodata: [GeoData] 镜像探测完成 alive=2 of=5"});
  auto requests = server_.requests();
  // One probe per mirror, each asking for a single byte and sending no User-Agent.
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Range"), "bytes=0-0");
    EXPECT_FALSE(request.header("User-Agent").has_value());
  }
}

TEST_F(GeoDownloadTest, ProbeWithoutAnswersKeepsTableOrderAndIgnoresUnknownPreferred) {
  set_preferred("https://elsewhere.example");
  LogCapture logs;
  auto ensurer = make_ensurer();
  // With no mirror answering and the preferred prefix not among the five, the order is the
  // configured one.
  EXPECT_EQ(ensurer->probe_geo_mirrors(dir_.path(), std::nullopt), prefixes_);
  EXPECT_TRUE(logs.contains("镜像探测完成 alive=0 of=5"));
}

TEST_F(GeoDownloadTest, GeositeComesFromTheEmbeddedCopyWithoutNetwork) {
  // An existing geosite.dat with other content is replaced by the embedded copy and no request is
  // made; a config with no rules then needs nothing.
  write_text_file(dir_ / "geosite.dat", "a different GeoSite list");
  auto ensurer = make_ensurer();
  EXPECT_TRUE(ensurer
                  ->ensure_geo_assets(std::nullopt, dir_.path(), dir_.path(),
                                      "rules:\n  - GEOSITE,google,PROXY\n")
                  .empty());
  EXPECT_EQ(read_text_file(dir_ / "geosite.dat"), embedded_geosite().content);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(
      ensurer->ensure_geo_assets(std::nullopt, dir_.path(), dir_.path(), "rules: []\n").empty());
}

TEST_F(GeoDownloadTest, RefusedHtmlAnswerMovesOnToTheNextPrefix) {
  const std::string database = mmdb_bytes(4 * 1024 * 1024 + 512);
  // Mirrors 0 and 1 answer the probe; mirror 0 is preferred but serves an HTML page over four MiB
  // for the ASN path, and mirror 1 serves the real database.
  server_.answer("GET", path(0, kGeositePath), Answer::text(200, "x"));
  server_.answer("GET", path(0, kAsnPath), Answer::text(200, kHtml + std::string(4 << 20, ' ')));
  server_.answer("GET", path(1, kGeositePath), Answer::text(200, "x"));
  server_.answer("GET", path(1, kAsnPath), Answer::text(200, database));
  set_preferred(prefixes_[0]);

  LogCapture logs;
  auto ensurer = make_ensurer();
  EXPECT_TRUE(
      ensurer->ensure_geo_assets(std::nullopt, dir_.path(), dir_.path(), kAsnConfig).empty());
  EXPECT_EQ(read_text_file(dir_ / "ASN.mmdb"), database);
  // No geosite.dat is written for a config without GEOSITE rules, only the ASN database and the
  // manifest.
  EXPECT_EQ(names_in_dir(), (std::vector<std::string>{"ASN.mmdb", "geodata_meta.json"}));
  GeoManifest expected;
  expected.assets["ASN.mmdb"] = {.size = database.size(), .updated_at_ms = 1700000000123};
  // The mirror that supplied the file becomes the preferred one.
  expected.preferred_mirror = prefixes_[1];
  EXPECT_EQ(GeoManifest::load(dir_.path()), expected);
  EXPECT_TRUE(logs.contains(
      "WARN proxy_config::geodata: [GeoData] 该镜像失败，换下一个 file=ASN.mmdb mirror=" +
      prefixes_[0] + " error=ASN.mmdb 返回的是 HTML 页面，不是数据库"));
  EXPECT_TRUE(
      logs.contains("INFO proxy_config::geodata: [GeoData] ✅ 按需资产已就位 file=ASN.mmdb bytes=" +
                    std::to_string(database.size()) + " mirror=" + prefixes_[1]));

  // Recorded with its exact size: left alone.
  const auto before = server_.requests().size();
  EXPECT_TRUE(
      ensurer->ensure_geo_assets(std::nullopt, dir_.path(), dir_.path(), kAsnConfig).empty());
  EXPECT_EQ(server_.requests().size(), before);
  // Present without a record: fetched again.
  std::filesystem::remove(dir_ / "geodata_meta.json");
  EXPECT_TRUE(
      ensurer->ensure_geo_assets(std::nullopt, dir_.path(), dir_.path(), kAsnConfig).empty());
  EXPECT_GT(server_.requests().size(), before);
}

TEST_F(GeoDownloadTest, FailedEnsureCoolsDownForSixtySeconds) {
  // The preferred prefix is unknown and no path on the server answers, so every mirror fails with
  // 404.
  set_preferred("https://elsewhere.example");
  LogCapture logs;
  auto ensurer = make_ensurer();
  const std::vector<std::string> missing = {"ASN.mmdb"};
  EXPECT_EQ(ensurer->ensure_geo_assets(std::nullopt, dir_.path(), dir_.path(), kAsnConfig),
            missing);
  EXPECT_TRUE(logs.contains(
      "ERROR proxy_config::geodata: [GeoData] ❌ 按需资产补齐失败，mihomo 将自行尝试下载 "
      "files=[\"ASN.mmdb\"]"));
  EXPECT_TRUE(logs.contains(
      "WARN proxy_config::geodata: [GeoData] 该镜像失败，换下一个 file=ASN.mmdb mirror=" +
      prefixes_[4] + " error=HTTP 404"));
  // The unknown preferred prefix gave way to the first of the probe's order.
  EXPECT_EQ(GeoManifest::load(dir_.path()).preferred_mirror, prefixes_[0]);
  const auto after_first = server_.requests().size();
  EXPECT_EQ(after_first, 10u);  // five probes, five download attempts

  logs.clear();
  // Ten seconds after the failure the call returns the same missing list at once, logging only the
  // cooldown warning and sending no request.
  seconds_ += 10;
  EXPECT_EQ(ensurer->ensure_geo_assets(std::nullopt, dir_.path(), dir_.path(), kAsnConfig),
            missing);
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{
                "WARN proxy_config::geodata: [GeoData] 上次补齐失败未满冷却期，本次跳过"});
  EXPECT_EQ(server_.requests().size(), after_first);

  // At 61 seconds past the failure the cooldown is over, and the probe and all five attempts run
  // again.
  seconds_ += 51;
  EXPECT_EQ(ensurer->ensure_geo_assets(std::nullopt, dir_.path(), dir_.path(), kAsnConfig),
            missing);
  EXPECT_EQ(server_.requests().size(), 2 * after_first);
}

TEST_F(GeoDownloadTest, GivesUpWhenTheBudgetIsSpent) {
  // The probe itself takes the whole budget.
  server_.handle("GET", path(2, kGeositePath), [&](const RecordedRequest&) {
    // Runs during the probe and pushes the injected clock 31 seconds on.
    seconds_ += 31;
    return Answer::text(200, "x");
  });
  LogCapture logs;
  auto ensurer = make_ensurer();
  EXPECT_EQ(ensurer->ensure_geo_assets(std::nullopt, dir_.path(), dir_.path(), kAsnConfig),
            std::vector<std::string>{"ASN.mmdb"});
  EXPECT_TRUE(logs.contains(
      "WARN proxy_config::geodata: [GeoData] 预算耗尽，停止尝试后续镜像 file=ASN.mmdb"));
  EXPECT_EQ(server_.requests().size(), 5u);  // the probes only
}

TEST_F(GeoDownloadTest, LoggedMirrorsPassRedaction) {
  // Default clocks; the one prefix carries a secret-looking path segment that must not appear in
  // any log line, the failure warning included.
  GeoEnsureOptions options;
  options.prefixes = {server_.url("/sub/s3cr3t-token/m0")};
  GeoAssetEnsurer ensurer(std::move(options));
  LogCapture logs;
  EXPECT_EQ(ensurer.ensure_geo_assets(std::nullopt, dir_.path(), dir_.path(), kAsnConfig),
            std::vector<std::string>{"ASN.mmdb"});
  ASSERT_TRUE(logs.contains("该镜像失败"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

}  // namespace
}  // namespace quelt::geodata
