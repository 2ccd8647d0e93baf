#pragma once
// Puts the whole geo databases a configuration needs into the engine's home
// directory before the engine starts: "geosite.dat" from the embedded copy,
// the ASN database from the network. mihomo would otherwise fetch a missing
// file itself when it starts.
//
// A download goes to one of the download prefixes: four mirror services of
// the code-hosting site, then the site itself. The prefixes are probed at
// once with a one-byte request, ordered by the manifest's preferred prefix
// and by answer speed, and tried in that order within 30 seconds. A
// downloaded file is capped in size, checked for its format, moved into
// place by a rename and recorded in the manifest. After an ensure with
// download failures, later ensures skip downloading for 60 seconds.
//
// Every geodata request goes direct unless a proxy is given (the
// environment's proxy settings are never read) and carries no User-Agent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/named_lock.h"
#include "geodata/geo_asset_spec.h"
#include "platform/fs.h"
#include "platform/http.h"

namespace quelt::geodata {

using MonotonicClock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kGeoEnsureCooldown{60};
inline constexpr std::chrono::seconds kGeoEnsureBudget{30};
inline constexpr std::chrono::seconds kGeoProbeTimeout{5};
inline constexpr std::chrono::seconds kGeoConnectTimeout{5};

// The five download prefixes in their fixed order.
std::span<const std::string_view> default_geo_download_prefixes();

// True when the text is exactly one of the five default prefixes (case and
// blanks count).
[[nodiscard]] bool is_known_mirror(std::string_view text);

// The prefix without its trailing "/" characters, "/", the release path.
[[nodiscard]] std::string geo_download_address(std::string_view prefix,
                                               std::string_view release_path);

// A GET of `url` as every geodata request is sent: connect timeout 5 s,
// total timeout `timeout` (body included), redirects followed, no
// User-Agent. The proxy is used when it is an http, socks4, socks4a, socks5
// or socks5h address (a bare host and port is an HTTP proxy); any other or
// unreadable text means no proxy at all.
[[nodiscard]] http::HttpRequest geo_download_request(std::string url,
                                                     const std::optional<std::string>& proxy,
                                                     std::chrono::seconds timeout,
                                                     std::stop_token stop = {});

// The total timeout of a download request: the whole seconds of the
// remaining budget, at least 1.
[[nodiscard]] std::chrono::seconds geo_request_timeout(MonotonicClock::duration remaining);

// GETs `address` with "Range: bytes=0-0" (5 s) and returns `prefix` when the
// answer's status is 2xx; the body is not read.
[[nodiscard]] std::optional<std::string> probe_geo_mirror(http::HttpClient& client,
                                                          const std::string& address,
                                                          const std::string& prefix,
                                                          const std::optional<std::string>& proxy,
                                                          std::stop_token stop = {});

// A downloaded file that passed every check, still pending in its store
// writer. commit() moves it over the destination; dropping it removes the
// temporary file.
struct FetchedGeoAsset {
  fs::AtomicFile file;
  std::uint64_t bytes = 0;  // body bytes received
};

// Downloads `address` into a store writer of `destination` and checks it
// (validate_geo_asset_fd). Error texts: the HTTP client's text,
// "HTTP 404", "声明体积 70000000 超出上限 67108864" (refused before the
// temporary file is created), "响应超出体积上限 67108864", "收到 5 字节，
// Content-Length 声明 100", an operating system error's text, or the
// validator's text. On error no temporary file is left and the destination
// is untouched.
[[nodiscard]] std::expected<FetchedGeoAsset, std::string> fetch_geo_asset(
    http::HttpClient& client, const GeoAssetSpec& spec, const std::string& address,
    const std::filesystem::path& destination, const std::optional<std::string>& proxy,
    MonotonicClock::duration remaining, std::stop_token stop = {});

struct GeoEnsureOptions {
  // The download prefixes, probed concurrently and tried in the probe's
  // order; also what counts as a known preferred prefix.
  std::vector<std::string> prefixes{default_geo_download_prefixes().begin(),
                                    default_geo_download_prefixes().end()};
  // Cooldown and budget time base.
  std::function<MonotonicClock::time_point()> monotonic_now = &MonotonicClock::now;
  // Time of the manifest records.
  std::function<std::chrono::system_clock::time_point()> wall_now = &std::chrono::system_clock::now;
  // When set, told each prefix whose probe answered, right after the probe
  // recorded it among the answered. It runs on that probe's thread with the
  // answer list locked, so the reports come one at a time in exactly the
  // order the probe ranks them; it must return promptly and must not call
  // into the ensurer.
  std::function<void(const std::string& prefix)> on_probe_answered{};
};

// Holds the process's cooldown state ("geo_ensure"): the process keeps one
// ensurer for its life. Thread-safe: two ensures at once never share a
// temporary file; the manifest holds what the last of them saved.
class GeoAssetEnsurer {
 public:
  explicit GeoAssetEnsurer(GeoEnsureOptions options = {});
  GeoAssetEnsurer(const GeoAssetEnsurer&) = delete;
  GeoAssetEnsurer& operator=(const GeoAssetEnsurer&) = delete;

  // Scans the configuration for GeoSite and ASN use and puts the needed
  // files in place: "geosite.dat" from the embedded copy, "ASN.mmdb" from
  // the network. Never fails: returns the names not in place (download
  // failures, then embedded-release failures), which mihomo then fetches
  // itself. A stop request ends the pending requests; the ensure then
  // counts as failed.
  std::vector<std::string> ensure_geo_assets(const std::optional<std::string>& proxy,
                                             const std::filesystem::path& asset_dir,
                                             const std::filesystem::path& manifest_dir,
                                             std::string_view config_text,
                                             std::stop_token stop = {});

  // Probes every prefix at once and returns all of them, each once: the
  // manifest's preferred prefix first when it is known, then those that
  // answered, fastest first, then the silent ones in table order.
  std::vector<std::string> probe_geo_mirrors(const std::filesystem::path& manifest_dir,
                                             const std::optional<std::string>& proxy,
                                             std::stop_token stop = {});

  // True when the text is exactly one of this ensurer's prefixes.
  [[nodiscard]] bool is_known_prefix(std::string_view text) const;

 private:
  struct Delivery {
    std::string prefix;       // the prefix that delivered
    std::uint64_t bytes = 0;  // body bytes received
  };
  // Downloads one asset into place, trying the prefixes in order until one
  // delivers or the deadline passes.
  std::optional<Delivery> download(const GeoAssetSpec& spec, const std::filesystem::path& asset_dir,
                                   const std::vector<std::string>& ordered,
                                   const std::optional<std::string>& proxy,
                                   MonotonicClock::time_point deadline, std::stop_token stop);

  const GeoEnsureOptions options_;
  http::HttpClient client_;
  // When the last ensure with download failures ended; taken through
  // lock_recover as "geo_ensure", never across network work.
  Cell<std::optional<MonotonicClock::time_point>> last_failure_;
};

}  // namespace quelt::geodata
