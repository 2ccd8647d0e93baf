/*
 * Exercises fetch_remote_source, which gets a text document from a URL, a DNS TXT record or both,
 * and the per-account disk cache behind it. The fixture points TMPDIR at a private temporary
 * directory, so remote_cache_dir lands there, and sends DNS queries to a local responder. The
 * tests cover the 300 s body cache, the 90 s failure marker kept beside each cache file and the
 * stale bodies served on failure. They also cover the direct retry after a pre-proxy fault, the
 * DNS fallback, decryption regardless of the encrypted flag, and the refusal of cache directories
 * others can reach. Log lines are compared in full through line(), which adds level, target and
 * the [remote_source] tag.
 */
#include "core/sources/remote_source.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/core_fixture.h"
#include "core/sources/remote_source_cache.h"
#include "foundation/named_lock.h"
#include "foundation/process_slots.h"
#include "foundation/storage_crypto.h"
#include "platform/process.h"
#include "support/dns_responder.h"
#include "support/env_guard.h"
#include "support/foreign_account.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answer;
using testing::DnsAnswer;
using testing::DnsRecord;

// Log target of the remote source; lines_of filters captured lines by it.
constexpr std::string_view kTarget = "proxy_ffi::quelt_core::remote_source";

// Turns plain text into the form the storage encryption writes, for seeding cache files and served
// bodies.
std::string stored(std::string_view plain) { return *encrypt_for_storage(plain); }

// Moves a file's modification time `by` into the past (negative: future).
void age_file(const stdfs::path& path, std::chrono::seconds by) {
  stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - by);
}

// The cache directory and files of the account running the test.
stdfs::path cache_dir() { return remote_cache_dir(process::effective_uid()); }
stdfs::path cache_path(const std::string& url) {
  return remote_cache_path(url, process::effective_uid());
}

// The failure marker sits next to the cache file, named as its path plus .fail.
stdfs::path marker_of(const std::string& url) {
  stdfs::path marker = cache_path(url);
  marker += ".fail";
  return marker;
}

class RemoteSourceTest : public ::testing::Test {
 protected:
  // Clears the published pre-proxy so one test's proxy cannot route another test's fetches.
  void TearDown() override { publish_pre_proxy_url(std::nullopt); }

  RemoteSourceOptions options() const {
    // Only the resolver is set, so every DNS lookup goes to the local responder.
    return {.resolvers = {.servers = {{"127.0.0.1", dns_.port()}}}};
  }
  std::optional<std::string> fetch(const RemoteSourceRef& source) const {
    return fetch_remote_source(source, options());
  }
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& request : server_.requests()) n += request.path == path ? 1 : 0;
    return n;
  }
  static std::string line(std::string_view level, std::string_view text) {
    return std::string(level) + " " + std::string(kTarget) + ": [remote_source] " +
           std::string(text);
  }
  void write_cache(const std::string& url, std::string_view content, std::chrono::seconds age) {
    // Creates the cache directory privately first, so the cache accepts it, then backdates the
    // file by age.
    ASSERT_TRUE(fs::create_private_dirs(cache_dir()));
    testing::write_text_file(cache_path(url), content);
    age_file(cache_path(url), age);
  }

  testing::TempDir tmp_;
  // Declared after tmp_, so the directory exists before TMPDIR names it, and TMPDIR is restored
  // before tmp_ is torn down.
  testing::EnvGuard tmpdir_{"TMPDIR", tmp_.path().string()};
  testing::HttpServer server_;
  testing::DnsResponder dns_;
};

TEST_F(RemoteSourceTest, ASourceWithNothingSetGivesNoneAndTouchesNothing) {
  testing::LogCapture log;
  // With neither url nor dns set, nothing is logged and no cache directory is created.
  EXPECT_EQ(fetch({}), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(stdfs::exists(cache_dir()));
}

TEST_F(RemoteSourceTest, AFreshBodyComesFromThePrivateCacheUntilItIsOlderThan300s) {
  server_.answer("GET", "/doc", Answer::text(200, R"({"a":1})"));
  const std::string url = server_.url("/doc");
  EXPECT_EQ(fetch({.url = url}), R"({"a":1})");
  EXPECT_EQ(requests_to("/doc"), 1u);
  const auto dir = fs::path_status(cache_dir(), fs::FollowSymlinks::No);
  ASSERT_TRUE(dir);
  // The directory must be 0700 and the file 0600, and the file holds the body under storage
  // encryption.
  EXPECT_EQ(dir->permissions, 0700u);
  EXPECT_EQ(fs::path_status(cache_path(url), fs::FollowSymlinks::No)->permissions, 0600u);
  EXPECT_EQ(decrypt_for_storage(testing::read_text_file(cache_path(url))), R"({"a":1})");

  testing::LogCapture log;
  // At exactly 300 s the body still counts as fresh. At 301 s it is fetched again, so the TTL
  // bound is inclusive.
  age_file(cache_path(url), 300s);
  EXPECT_EQ(fetch({.url = url}), R"({"a":1})");
  EXPECT_EQ(requests_to("/doc"), 1u);
  EXPECT_EQ(log.lines_of(kTarget),
            std::vector<std::string>{line("DEBUG", "HTTP 命中本地缓存 " + url + " (TTL=300s)")});

  age_file(cache_path(url), 301s);
  EXPECT_EQ(fetch({.url = url}), R"({"a":1})");
  EXPECT_EQ(requests_to("/doc"), 2u);
}

TEST_F(RemoteSourceTest, AFailedUrlIsNotAskedAgainFor90sAndItsStaleBodyServes) {
  // The path segment and the query value must come out as <redacted> in every log line, as shown.
  const std::string path = "/sub/Tok3nSecretValue99";
  server_.answer("GET", path, Answer::text(500, "down"));
  const std::string url = server_.url(path) + "?token=QuerySecret42";
  const std::string shown = server_.url("/sub/<redacted>") + "?token=<redacted>";
  testing::LogCapture log;

  // Without a cached body: the marker short-circuits, then the DNS fallback.
  EXPECT_EQ(fetch({.url = url}), std::nullopt);
  // The 500 leaves a marker. The next call within 90 s makes no request (the count stays 1) and
  // logs the short-circuit and then the DNS fallback, which gives nothing with no dns set.
  EXPECT_TRUE(stdfs::exists(marker_of(url)));
  log.clear();
  EXPECT_EQ(fetch({.url = url}), std::nullopt);
  EXPECT_EQ(requests_to(path), 1u);
  EXPECT_EQ(
      log.lines_of(kTarget),
      (std::vector<std::string>{line("INFO", "HTTP 命中负向缓存 " + shown + " (短路,TTL=90s)"),
                                line("INFO", "URL 拉取失败/为空，fallback DNS: " + shown)}));

  // With one: each failure hands out the old body.
  write_cache(url, stored("old body"), 1000s);
  // Aging the marker to 91 s lets one request through. It fails again, so the 1000 s old body is
  // returned with a WARN. The renewed marker then short-circuits the next call to the same body at
  // INFO.
  age_file(marker_of(url), 91s);
  log.clear();
  EXPECT_EQ(fetch({.url = url}), "old body");
  EXPECT_EQ(requests_to(path), 2u);
  EXPECT_TRUE(log.contains(line("WARN", "HTTP 拉取失败,回用过期正文 " + shown + " age=1000s")));
  EXPECT_EQ(fetch({.url = url}), "old body");
  EXPECT_EQ(requests_to(path), 2u);
  EXPECT_TRUE(log.contains(line("INFO", "HTTP 命中负向缓存,回用过期正文 " + shown + " age=1000s")));

  // Neither secret may leak through any line, including lines from other targets.
  for (const std::string& text : log.lines()) {
    EXPECT_EQ(text.find("Tok3nSecretValue99"), std::string::npos) << text;
    EXPECT_EQ(text.find("QuerySecret42"), std::string::npos) << text;
  }
}

TEST_F(RemoteSourceTest, ThePreProxyIsRetriedDirectlyOnlyWhenItMayBeAtFault) {
  testing::HttpServer pre_proxy;
  std::string closed_proxy;
  {
    // The server is destroyed at once, leaving a URL whose connections are refused.
    testing::HttpServer gone;
    closed_proxy = gone.url("");
  }
  struct Row {
    const char* path;
    std::function<std::string()> publish;  // the pre-proxy URL
    bool retried;
  };
  // A 503 from the proxy and a refused proxy connection may be the proxy's fault, so they are
  // retried directly. A 404 is taken as the target's own answer: no direct request is made and the
  // failure marker is written.
  const Row rows[] = {
      {"/via-503", [&] { return pre_proxy.url(""); }, true},
      {"/via-refused", [&] { return closed_proxy; }, true},
      {"/via-404", [&] { return pre_proxy.url(""); }, false},
  };
  // The proxy is keyed by the absolute target URL, which is what a plain HTTP proxy request
  // carries as its path.
  pre_proxy.answer("GET", server_.url("/via-503"), Answer::text(503, "busy"));
  pre_proxy.answer("GET", server_.url("/via-404"), Answer::text(404, "gone"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    server_.answer("GET", row.path, Answer::text(200, "direct"));
    publish_pre_proxy_url(row.publish());
    testing::LogCapture log;
    const std::string url = server_.url(row.path);
    EXPECT_EQ(fetch({.url = url}),
              row.retried ? std::optional<std::string>("direct") : std::nullopt);
    EXPECT_EQ(requests_to(row.path), row.retried ? 1u : 0u);
    EXPECT_EQ(log.contains("经前置代理拉取失败,改直连重试 " + url), row.retried);
    EXPECT_EQ(stdfs::exists(marker_of(url)), !row.retried);
  }
  // Only the 503 and 404 rows reach the live proxy; the refused row never connects.
  EXPECT_EQ(pre_proxy.requests().size(), 2u);
}

TEST_F(RemoteSourceTest, TheDnsRecordIsTheFallbackAndTheOnlyRouteWithoutUrl) {
  // The name resolves through a CNAME to a TXT record split into two strings, which join into one
  // document.
  dns_.answer("cfg.example.test",
              DnsAnswer::of({DnsRecord::cname("txt.example.test"),
                             DnsRecord::txt({R"({"from":)", R"("dns"})"}, "txt.example.test")}));
  server_.answer("GET", "/missing", Answer::text(404, ""));
  server_.answer("GET", "/empty", Answer::text(204, ""));
  testing::LogCapture log;

  EXPECT_EQ(fetch({.dns = "cfg.example.test"}), R"({"from":"dns"})");
  // The URL route is tried first, and its 404 falls back to DNS.
  EXPECT_EQ(fetch({.url = server_.url("/missing"), .dns = "cfg.example.test"}),
            R"({"from":"dns"})");
  EXPECT_TRUE(log.contains("URL 拉取失败/为空，fallback DNS: " + server_.url("/missing")));

  // An empty success is cached and clears the marker, and still falls back.
  const std::string empty = server_.url("/empty");
  // A fresh empty cached body and a marker older than 90 s. After the call the cache still reads
  // back empty and the marker is gone, yet the answer comes from DNS.
  write_cache(empty, "", 0s);
  testing::write_text_file(marker_of(empty), "");
  age_file(marker_of(empty), 200s);
  EXPECT_EQ(fetch({.url = empty, .dns = "cfg.example.test"}), R"({"from":"dns"})");
  EXPECT_EQ(decrypt_for_storage(testing::read_text_file(cache_path(empty))), "");
  EXPECT_FALSE(stdfs::exists(marker_of(empty)));

  log.clear();
  // An unknown domain gives no value and a single WARN carrying the resolver's error text.
  EXPECT_EQ(fetch({.dns = "missing.example.test"}), std::nullopt);
  EXPECT_EQ(log.lines_of(kTarget),
            std::vector<std::string>{line("WARN",
                                          "DNS TXT 查询失败 domain=missing.example.test "
                                          "error=Domain name not found")});
}

TEST(RemoteSourceTxtText, TheFirstRecordWithTextJoinedFromItsStrings) {
  struct Row {
    const char* name;
    std::vector<dns::TxtRecord> records;
    std::optional<std::string> expected;
  };
  // The strings of one record are concatenated with nothing between them. A record of only
  // whitespace is skipped, but the chosen text keeps its own spaces. Invalid UTF-8 becomes U+FFFD,
  // and with no usable record the result is empty.
  const Row rows[] = {
      {"joined without separator", {{{"ab", "", "cd"}}, {{"later"}}}, "abcd"},
      {"blank record skipped", {{{" ", "\t"}}, {{" x "}}}, " x "},
      {"bad UTF-8 replaced", {{{"a\xff"}}}, "a\xEF\xBF\xBD"},
      {"nothing usable", {{{"  "}}, {{}}}, std::nullopt},
      {"no records", {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(first_nonblank_txt(row.records), row.expected);
  }
}

TEST_F(RemoteSourceTest, TheTextIsDecryptedWhateverTheFlagSays) {
  struct Row {
    const char* path;
    std::string body;
    bool encrypted;
    std::optional<std::string> expected;
    const char* warning;  // the one WARN, after "{...}: url=URL dns="
  };
  // An encrypted body is decrypted even with the flag false, and a plain body is trimmed. The flag
  // only adds a warning when decryption fails. A body that decrypts to blanks gives nothing, with
  // a warning.
  const Row rows[] = {
      {"/enc", stored(R"({"k":2})"), false, R"({"k":2})", nullptr},
      {"/plain", "  {\"k\":3}\n", false, R"({"k":3})", nullptr},
      {"/plain-enc", "  {\"k\":3}\n", true, R"({"k":3})",
       "encrypted=true 但内容未解密成功，按原文 fallback"},
      {"/blank", stored("   "), false, std::nullopt, "解码后为空"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    server_.answer("GET", row.path, Answer::text(200, row.body));
    testing::LogCapture log;
    const std::string url = server_.url(row.path);
    EXPECT_EQ(fetch({.url = url, .encrypted = row.encrypted}), row.expected);
    std::vector<std::string> warnings;
    for (const auto& text : log.lines_of(kTarget)) {
      if (text.starts_with("WARN")) warnings.push_back(text);
    }
    if (row.warning == nullptr) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{
                              line("WARN", std::string(row.warning) + ": url=" + url + " dns=")});
    }
  }
}

// `encrypted` is the operator's word, not a check: a document served plain
// is used after one warning, from the URL (and cached as it arrived) or from
// the DNS record alike.
TEST_F(RemoteSourceTest, AnEncryptedSourceServedPlainIsUsedAfterAWarning) {
  const std::string plain = R"({"mappings":[{"domain":"panel.example","ip":"203.0.113.9"}]})";
  server_.answer("GET", "/campus", Answer::text(200, plain));
  // The TXT copy carries a leading space, which is trimmed before use.
  dns_.answer("campus.example.test", DnsAnswer::of({DnsRecord::txt({" " + plain})}));
  const std::string url = server_.url("/campus");
  const std::string missing = server_.url("/missing");
  struct Row {
    RemoteSourceRef source;
    std::string shown;  // "url=… dns=…" of the warning
  };
  // The three rows are URL alone succeeding, DNS alone, and a 404 URL falling back to DNS. Each
  // gives exactly one warning naming both url and dns.
  const Row rows[] = {
      {{.url = url, .dns = "campus.example.test", .encrypted = true},
       "url=" + url + " dns=campus.example.test"},
      {{.dns = "campus.example.test", .encrypted = true}, "url= dns=campus.example.test"},
      {{.url = missing, .dns = "campus.example.test", .encrypted = true},
       "url=" + missing + " dns=campus.example.test"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown);
    testing::LogCapture log;
    EXPECT_EQ(fetch(row.source), plain);
    std::vector<std::string> warnings;
    for (const auto& text : log.lines_of(kTarget)) {
      if (text.starts_with("WARN")) warnings.push_back(text);
    }
    EXPECT_EQ(warnings,
              std::vector<std::string>{
                  line("WARN", "encrypted=true 但内容未解密成功，按原文 fallback: " + row.shown)});
  }
  // Only the first row asks /campus; the other two never touch it.
  EXPECT_EQ(requests_to("/campus"), 1u);
  // The plain body is cached as it arrived and no marker is left for it, while the 404 URL got
  // one.
  EXPECT_EQ(decrypt_for_storage(testing::read_text_file(cache_path(url))), plain);
  EXPECT_FALSE(stdfs::exists(marker_of(url)));
  EXPECT_TRUE(stdfs::exists(marker_of(missing)));
}

TEST_F(RemoteSourceTest, CacheFilesWithoutAUsableBody) {
  // Plain text passes the storage decryption unchanged: only the cap stops it.
  const std::string oversized = R"({"k":")" + std::string(5'700'000, 'a') + R"("})";
  struct Row {
    const char* path;
    std::string content;
    std::chrono::seconds age;
    std::optional<std::string> expected;
  };
  // Each row seeds a cache file at an age. An undecryptable file, one over the size cap and one
  // dated an hour ahead are ignored and refetched, while a plain body inside 300 s is served. The
  // sentinel means failure with no body and no request at 10 s, but not at 100 s.
  const Row rows[] = {
      {"/undecryptable", "bm90IGEgc3RvcmVkIHRleHQ=", 10s, "fetched"},
      {"/plain-cached", R"({"p":1})", 10s, R"({"p":1})"},
      {"/future", stored(R"({"f":1})"), -3600s, "fetched"},
      {"/oversized", oversized, 10s, "fetched"},
      // The legacy failure sentinel: no body, and a failure while recent.
      {"/sentinel-recent", "__quelt_remote_fail__", 10s, std::nullopt},
      {"/sentinel-old", "__quelt_remote_fail__", 100s, "fetched"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    server_.answer("GET", row.path, Answer::text(200, "fetched"));
    const std::string url = server_.url(row.path);
    write_cache(url, row.content, row.age);
    EXPECT_EQ(fetch({.url = url}), row.expected);
    // A request is made exactly when the answer is the freshly served body.
    EXPECT_EQ(requests_to(row.path), row.expected == "fetched" ? 1u : 0u);
  }
}

TEST_F(RemoteSourceTest, ABodyOverTheCapIsAFailedFetch) {
  // One byte over the cap counts as a read failure: the marker is written and no cache file is
  // created.
  server_.answer("GET", "/huge", Answer::text(200, std::string(kMaxRemoteBodyBytes + 1, 'x')));
  testing::LogCapture log;
  const std::string url = server_.url("/huge");
  EXPECT_EQ(fetch({.url = url}), std::nullopt);
  EXPECT_TRUE(stdfs::exists(marker_of(url)));
  EXPECT_FALSE(stdfs::exists(cache_path(url)));
  EXPECT_TRUE(log.contains("[remote_source] HTTP 读取响应失败 " + url));
}

TEST_F(RemoteSourceTest, ACacheDirectoryOthersCouldWriteOrOwnIsNotUsed) {
  const stdfs::path elsewhere = tmp_ / "elsewhere";
  const std::uint32_t me = process::effective_uid();
  // As root the directory really changes hands; otherwise the cache is
  // asked to belong to another account.
  const std::optional<std::uint32_t> other_owner =
      me == 0 ? std::nullopt : std::optional<std::uint32_t>(me + 1);
  // dir is this account's cache; others_dir is the one the owner row requires.
  const stdfs::path dir = cache_dir();
  const stdfs::path others_dir = remote_cache_dir(other_owner.value_or(me));
  struct Row {
    const char* name;
    std::function<void()> prepare;
    std::optional<std::uint32_t> owner;  // the account the cache must belong to
  };
  // Each row gives the cache directory a shape another account could exploit: open to all, a
  // symlink, or a foreign owner.
  const Row rows[] = {
      {"open to all",
       [&] {
         stdfs::create_directory(dir);
         stdfs::permissions(dir, stdfs::perms::all);
       },
       std::nullopt},
      {"a link to a private directory",
       [&] {
         ASSERT_TRUE(fs::create_private_dirs(elsewhere));
         stdfs::create_directory_symlink(elsewhere, dir);
       },
       std::nullopt},
      {"owned by another account",
       [&] {
         ASSERT_TRUE(fs::create_private_dirs(others_dir));
         if (me == 0) {
           // 4321 is just an owner that is not root, making the directory someone else's.
           ASSERT_EQ(::chown(others_dir.c_str(), 4321, 4321), 0);
         }
       },
       other_owner},
  };
  server_.answer("GET", "/doc", Answer::text(200, "body"));
  const std::string url = server_.url("/doc");
  std::size_t requests = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts with no directory, because prepare creates its own.
    stdfs::remove_all(elsewhere);
    stdfs::remove(dir);
    stdfs::remove(others_dir);
    row.prepare();
    const stdfs::path used = row.owner ? others_dir : dir;
    testing::LogCapture log;
    RemoteSourceOptions opts = options();
    opts.cache_owner = row.owner;
    // Both calls reach the server and both warn, so the refused cache is neither read nor written,
    // and the directory stays empty.
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(fetch_remote_source({.url = url}, opts), "body");
      EXPECT_EQ(requests_to("/doc"), ++requests);
    }
    const std::string warning =
        line("WARN", "缓存目录不是本用户私有目录,本次不用缓存: " + used.string());
    EXPECT_EQ(log.lines_of(kTarget), (std::vector<std::string>{warning, warning}));
    EXPECT_TRUE(stdfs::is_empty(stdfs::canonical(used)));
  }
}

// Every account of a machine gets its own cache; another uid is played by a
// forked child that drops root.
TEST_F(RemoteSourceTest, EveryAccountGetsACacheOfItsOwn) {
  // A second account can only be played when the test runs as root.
  if (process::effective_uid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  // A shared temporary directory as /tmp is: writable by all, sticky.
  const stdfs::path shared = tmp_ / "shared";
  stdfs::create_directory(shared);
  stdfs::permissions(shared, stdfs::perms::all | stdfs::perms::sticky_bit);
  // Lets the child reach the shared directory under tmp_ once it has given up root.
  testing::open_to_other_accounts(tmp_.path());
  testing::EnvGuard shared_tmp("TMPDIR", shared.string());

  server_.answer("GET", "/doc", Answer::text(200, "body"));
  const std::string url = server_.url("/doc");
  EXPECT_EQ(fetch({.url = url}), "body");
  EXPECT_TRUE(stdfs::exists(remote_cache_path(url, 0)));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only the cache itself: the child must not wait on the parent's threads.
    if (::setgid(testing::kForeignUid) != 0 || ::setuid(testing::kForeignUid) != 0) ::_exit(2);
    // The child opens its own account's cache, stores a body and exits 0 only if it can read a
    // stale body back. Exit codes 2 to 4 mark which step failed.
    const auto cache = RemoteSourceCache::open(testing::kForeignUid);
    if (!cache) ::_exit(3);
    cache->store(url, "theirs");
    ::_exit(cache->stale_body(url) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The foreign account's directory must belong to that account and be 0700.
  const auto theirs =
      fs::path_status(remote_cache_dir(testing::kForeignUid), fs::FollowSymlinks::No);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->owner, testing::kForeignUid);
  EXPECT_EQ(theirs->permissions, 0700u);
  EXPECT_EQ(
      decrypt_for_storage(testing::read_text_file(remote_cache_path(url, testing::kForeignUid))),
      "theirs");
  // Root's body for the same URL is untouched, so the two accounts have separate files.
  EXPECT_EQ(decrypt_for_storage(testing::read_text_file(remote_cache_path(url, 0))), "body");
}

TEST(RemoteSourceLabel, NamesTheRouteTheSourceTakes) {
  struct Row {
    std::optional<RemoteSourceRef> source;
    const char* expected;
  };
  // No source means inline. A non-blank url wins and is shown redacted, a blank url falls to DNS,
  // and both blank gives remote(empty).
  const Row rows[] = {
      {std::nullopt, "quickLinks=inline"},
      {RemoteSourceRef{.url = "https://h.example/sub/abc", .dns = "d.example"},
       "quickLinks=URL(https://h.example/sub/<redacted>)"},
      {RemoteSourceRef{.url = "  ", .dns = "d.example"}, "quickLinks=DNS(d.example)"},
      {RemoteSourceRef{.url = " ", .dns = "\t"}, "quickLinks=remote(empty)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(source_state_label("quickLinks", row.source), row.expected);
  }
}

TEST(RemoteSourceCachePath, LivesInTmpdirPerAccountNamedByTheUrlsHash) {
  const std::string url = "https://h.example/a";
  {
    // With TMPDIR unset the base is /tmp. Set but empty, it yields a relative directory.
    testing::EnvGuard unset("TMPDIR", std::nullopt);
    EXPECT_EQ(remote_cache_path(url, 1000).parent_path(), "/tmp/quelt-remote-cache-1000");
  }
  testing::EnvGuard empty("TMPDIR", "");
  const stdfs::path path = remote_cache_path(url, 0);
  EXPECT_EQ(path.parent_path(), "quelt-remote-cache-0");
  // The file name depends only on the URL, not the account. It is one to 16 lowercase hex digits
  // without a leading zero, stable across calls and changed by a trailing space.
  EXPECT_EQ(remote_cache_path(url, 1000).filename(), path.filename());
  const std::string name = path.filename().string();
  EXPECT_FALSE(name.empty() || name.size() > 16 || name.starts_with('0'));
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(remote_cache_path(url, 0), path);
  EXPECT_NE(remote_cache_path(url + " ", 0), path);
}

TEST(FillVersionFromAppVersion, FillsThePlaceholderFromTheCore) {
  core_testing::TestCoreEnv env;
  CoreHandle core = env.create();
  ASSERT_TRUE(core);
  *lock_recover(core->identity.app_version, "app_version") = "2.5.0";
  // The {version} placeholder is replaced by the app version held in the core's identity.
  EXPECT_EQ(fill_version_from_app_version(*core, "quelt/{version} x"), "quelt/2.5.0 x");
}

}  // namespace
}  // namespace quelt
