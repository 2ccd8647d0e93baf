/*
 * Fetches the whole geo databases that a configuration needs when they are absent or do not match.
 * ensure_geo_assets picks the wanted files from the config text. It counts geosite as present only
 * at the embedded size and ASN only when the manifest records its size, then hands the missing
 * files to ensure_embedded_geosite first. For anything still to fetch, it probes every mirror
 * prefix in parallel and saves the front of the resulting order as the preferred mirror. Each file
 * then tries the prefixes in turn through download and fetch_geo_asset. last_failure_ carries a
 * cooldown across calls.
 */
#include "geodata/geo_download.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/redact.h"
#include "geodata/embedded_geo_assets.h"
#include "geodata/geo_manifest.h"
#include "geodata/geo_release.h"
#include "geodata/geo_validate.h"
#include "geodata/geosite_usage.h"
#include "platform/log.h"

namespace quelt::geodata {
namespace {

constexpr std::string_view kTarget = "proxy_config::geodata";

// A release path is appended to each prefix after a "/"; this order is the last fallback order in
// probe_geo_mirrors.
constexpr std::string_view kPrefixes[] = {
    "https://ghfast.top/https://github.com",
    "https://gh-proxy.com/https://github.com",
    "https://ghproxy.net/https://github.com",
    "https://ghp.ci/https://github.com",
    "https://github.com",
};

// Names as a log field value: ["ASN.mmdb", "geosite.dat"].
std::string name_list(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + names[i] + "\"";
  }
  return text + "]";
}

std::string redacted(std::string_view text) { return redact_sensitive(text).str(); }

// The exact body length announced by Content-Length; 0 when there is none
// or it is not a plain number.
std::uint64_t declared_length(const http::HttpResponse& head) {
  auto value = head.header("Content-Length");
  if (!value) return 0;
  std::uint64_t length = 0;
  // from_chars accepts digits only, and the end check rejects trailing text: "2048" gives 2048,
  // while "2048 " or "-1" give 0, which later code reads as no declared length.
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return 0;
  return length;
}

std::uint64_t epoch_millis(std::chrono::system_clock::time_point now) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  // A time before the epoch is stored as 0.
  return millis.count() < 0 ? 0 : static_cast<std::uint64_t>(millis.count());
}

// What one streamed download has done so far.
struct Download {
  // Set by a callback that stops the stream; reported ahead of any client error.
  std::optional<std::string> error;
  // Created only after on_head accepts the response, and left uncommitted here.
  std::optional<fs::AtomicFile> file;
  std::uint64_t declared = 0;
  std::uint64_t received = 0;
};

}  // namespace

std::span<const std::string_view> default_geo_download_prefixes() { return kPrefixes; }

bool is_known_mirror(std::string_view text) {
  // Exact match only, so a prefix with a trailing slash is not known.
  return std::find(std::begin(kPrefixes), std::end(kPrefixes), text) != std::end(kPrefixes);
}

// Trailing slashes are stripped so that the join has one slash: "p//" with "x/y.dat" gives
// "p/x/y.dat".
std::string geo_download_address(std::string_view prefix, std::string_view release_path) {
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  return fmt::format("{}/{}", prefix, release_path);
}

http::HttpRequest geo_download_request(std::string url, const std::optional<std::string>& proxy,
                                       std::chrono::seconds timeout, std::stop_token stop) {
  http::HttpRequest request;
  request.url = std::move(url);
  request.timeout = timeout;
  request.connect_timeout = kGeoConnectTimeout;
  request.cancel = std::move(stop);
  if (proxy) {
    auto normalized = http::normalize_proxy_url(*proxy);
    if (normalized && !normalized->starts_with("https://")) request.proxy = std::move(*normalized);
  }
  return request;
}

std::chrono::seconds geo_request_timeout(MonotonicClock::duration remaining) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(remaining);
  // duration_cast truncates, so 400 ms left becomes 0 s; the one-second floor keeps the timeout
  // positive.
  return std::max(whole, std::chrono::seconds(1));
}

std::optional<std::string> probe_geo_mirror(http::HttpClient& client, const std::string& address,
                                            const std::string& prefix,
                                            const std::optional<std::string>& proxy,
                                            std::stop_token stop) {
  http::HttpRequest request = geo_download_request(address, proxy, kGeoProbeTimeout, stop);
  // A one-byte range keeps the probe small; any 2xx answer, such as 206 or 200, counts.
  request.headers.push_back({"Range", "bytes=0-0"});
  std::optional<std::uint16_t> status;
  http::StreamReceiver receiver{.on_head =
                                    [&](const http::HttpResponse& head) {
                                      status = head.status;
                                      return false;  // the answer's head is all a probe needs
                                    },
                                .on_chunk = {}};
  (void)client.send_streaming(request, receiver);
  // The send result is ignored and only the status seen by on_head decides; no head leaves status
  // empty.
  if (status && *status >= 200 && *status <= 299) return prefix;
  return std::nullopt;
}

std::expected<FetchedGeoAsset, std::string> fetch_geo_asset(
    http::HttpClient& client, const GeoAssetSpec& spec, const std::string& address,
    const std::filesystem::path& destination, const std::optional<std::string>& proxy,
    MonotonicClock::duration remaining, std::stop_token stop) {
  http::HttpRequest request =
      geo_download_request(address, proxy, geo_request_timeout(remaining), std::move(stop));
  // The client enforces max_size on the received body and reports BodyTooLarge.
  request.max_body_bytes = spec.max_size;

  Download download;
  http::StreamReceiver receiver;
  receiver.on_head = [&](const http::HttpResponse& head) {
    // Refusing here, before any file exists, writes nothing for an error status.
    if (head.status < 200 || head.status > 299) {
      download.error = fmt::format("HTTP {}", head.status);
      return false;
    }
    download.declared = declared_length(head);
    // A missing or unparsable length is 0 and passes this check; the body is still bounded by
    // max_body_bytes.
    if (download.declared > spec.max_size) {
      download.error = fmt::format("声明体积 {} 超出上限 {}", download.declared, spec.max_size);
      return false;
    }
    // Errors from creating directories are ignored; a real problem surfaces as the
    // AtomicFile::create error.
    if (destination.has_parent_path()) (void)fs::create_private_dirs(destination.parent_path());
    auto file = fs::AtomicFile::create(destination);
    if (!file) {
      download.error = file.error().message();
      return false;
    }
    download.file.emplace(std::move(*file));
    return true;
  };
  receiver.on_chunk = [&](std::string_view chunk) {
    // file is dereferenced unchecked, so this relies on chunks arriving only after on_head has
    // returned true.
    if (auto written = download.file->write(chunk); !written) {
      download.error = written.error().message();
      return false;
    }
    download.received += chunk.size();
    return true;
  };

  auto response = client.send_streaming(request, receiver);
  // A callback's reason is more precise than the client's error for the transfer the callback
  // aborted.
  if (download.error) return std::unexpected(std::move(*download.error));
  // Only a declared length can make a body short: 5000 declared with 3000 received is short, while
  // a declared 0 never is.
  const bool short_body = download.declared != 0 && download.received != download.declared;
  if (!response) {
    if (response.error().kind == http::HttpError::Kind::BodyTooLarge) {
      return std::unexpected(fmt::format("响应超出体积上限 {}", spec.max_size));
    }
    // The client reports a body that ends before its Content-Length as a
    // broken transfer; the counts say more.
    if (download.file && short_body && response.error().kind == http::HttpError::Kind::RecvFailed) {
      return std::unexpected(fmt::format("收到 {} 字节，Content-Length 声明 {}", download.received,
                                         download.declared));
    }
    return std::unexpected(redacted(response.error().message));
  }
  // A send that succeeded still fails on a count mismatch.
  if (short_body) {
    return std::unexpected(
        fmt::format("收到 {} 字节，Content-Length 声明 {}", download.received, download.declared));
  }
  // The content is checked through the uncommitted file's descriptor; commit is left to download.
  if (auto valid = validate_geo_asset_fd(spec, download.file->fd()); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return FetchedGeoAsset{.file = std::move(*download.file), .bytes = download.received};
}

GeoAssetEnsurer::GeoAssetEnsurer(GeoEnsureOptions options) : options_(std::move(options)) {}

// Compares against the configured prefixes, which need not be the defaults, so a preferred mirror
// from the manifest that is not listed is dropped.
bool GeoAssetEnsurer::is_known_prefix(std::string_view text) const {
  return std::find(options_.prefixes.begin(), options_.prefixes.end(), text) !=
         options_.prefixes.end();
}

std::vector<std::string> GeoAssetEnsurer::probe_geo_mirrors(
    const std::filesystem::path& manifest_dir, const std::optional<std::string>& proxy,
    std::stop_token stop) {
  std::vector<std::string> ordered;
  const GeoManifest manifest = GeoManifest::load(manifest_dir);
  if (manifest.preferred_mirror && is_known_prefix(*manifest.preferred_mirror)) {
    ordered.push_back(*manifest.preferred_mirror);
  }

  // The probe always asks for the GeoSite release, whatever is wanted.
  const std::string_view release_path = geo_asset_table()[0].release_path;
  std::mutex answered_mu;
  std::vector<std::string> answered;  // guarded by answered_mu, in finishing order
  {
    std::vector<std::jthread> probes;
    for (const std::string& prefix : options_.prefixes) {
      // Each thread takes its prefix by value and everything else by reference. The jthreads join
      // when the block ends, before those locals go away. on_probe_answered runs under
      // answered_mu, so its calls never overlap.
      probes.emplace_back([&, prefix] {
        auto alive = probe_geo_mirror(client_, geo_download_address(prefix, release_path), prefix,
                                      proxy, stop);
        if (!alive) return;
        std::lock_guard lock(answered_mu);
        answered.push_back(std::move(*alive));
        if (options_.on_probe_answered) options_.on_probe_answered(answered.back());
      });
    }
  }  // joins every probe

  log::info(kTarget, "[GeoData] 镜像探测完成",
            {{"alive", answered.size()}, {"of", options_.prefixes.size()}});
  auto append_new = [&](const std::string& prefix) {
    if (std::find(ordered.begin(), ordered.end(), prefix) == ordered.end()) {
      ordered.push_back(prefix);
    }
  };
  // Preferred first, then answering prefixes in finishing order, then the rest, each once:
  // prefixes A to E, preferred C, answers D then A give C, D, A, B, E.
  for (const auto& prefix : answered) append_new(prefix);
  for (const auto& prefix : options_.prefixes) append_new(prefix);
  return ordered;
}

std::optional<GeoAssetEnsurer::Delivery> GeoAssetEnsurer::download(
    const GeoAssetSpec& spec, const std::filesystem::path& asset_dir,
    const std::vector<std::string>& ordered, const std::optional<std::string>& proxy,
    MonotonicClock::time_point deadline, std::stop_token stop) {
  const std::string file(spec.name);
  const std::filesystem::path destination = asset_dir / spec.name;
  for (const std::string& prefix : ordered) {
    // Checked before each mirror; a stop during a transfer is left to the request's cancel token.
    if (stop.stop_requested()) return std::nullopt;
    const auto now = options_.monotonic_now();
    if (now >= deadline) {
      log::warn(kTarget, "[GeoData] 预算耗尽，停止尝试后续镜像", {{"file", file}});
      return std::nullopt;
    }
    const std::string address = geo_download_address(prefix, spec.release_path);
    // Each attempt gets only the budget that is left, so later mirrors get shorter timeouts.
    auto fetched =
        fetch_geo_asset(client_, spec, address, destination, proxy, deadline - now, stop);
    if (!fetched) {
      log::warn(
          kTarget, "[GeoData] 该镜像失败，换下一个",
          {{"file", file}, {"mirror", redacted(prefix)}, {"error", redacted(fetched.error())}});
      continue;
    }
    // A failed commit, logged as a rename failure, moves on to the next mirror.
    if (auto committed = fetched->file.commit(); !committed) {
      log::warn(kTarget, "[GeoData] rename 失败",
                {{"file", file}, {"error", committed.error().message()}});
      continue;
    }
    log::info(kTarget, "[GeoData] ✅ 按需资产已就位",
              {{"file", file}, {"bytes", fetched->bytes}, {"mirror", redacted(prefix)}});
    return Delivery{.prefix = prefix, .bytes = fetched->bytes};
  }
  return std::nullopt;
}

std::vector<std::string> GeoAssetEnsurer::ensure_geo_assets(
    const std::optional<std::string>& proxy, const std::filesystem::path& asset_dir,
    const std::filesystem::path& manifest_dir, std::string_view config_text, std::stop_token stop) {
  const GeoNeeds needs = scan_geo_needs(config_text);
  std::vector<const GeoAssetSpec*> wanted;
  for (const auto& spec : geo_asset_table()) {
    if ((spec.name == kGeositeAssetName && needs.geosite) ||
        (spec.name == kAsnAssetName && needs.asn)) {
      wanted.push_back(&spec);
    }
  }
  // When nothing is wanted, returns an empty list without touching the manifest or the asset
  // directory.
  if (wanted.empty()) return {};

  const GeoManifest manifest = GeoManifest::load(manifest_dir);
  for (const auto* spec : wanted) clean_geo_asset_variants(asset_dir, spec->name);

  std::vector<const GeoAssetSpec*> missing;
  for (const auto* spec : wanted) {
    auto size = fs::file_size(asset_dir / spec->name);
    if (!size) {
      missing.push_back(spec);
    } else if (spec->name == kGeositeAssetName) {
      // Geosite counts as present only at exactly the embedded size; ASN needs a manifest record
      // of the same size and at least min_size, 4 MiB.
      if (*size != embedded_geosite().content.size()) missing.push_back(spec);
    } else {
      auto record = manifest.assets.find(std::string(spec->name));
      if (record == manifest.assets.end() || record->second.size != *size ||
          *size < spec->min_size) {
        missing.push_back(spec);
      }
    }
  }

  std::vector<std::string> release_failures;
  std::vector<const GeoAssetSpec*> to_download;
  for (const auto* spec : missing) {
    // Only specs for which ensure_embedded_geosite returns true go on to download; that call may
    // add names to release_failures.
    if (ensure_embedded_geosite(asset_dir, spec->name, release_failures)) {
      to_download.push_back(spec);
    }
  }
  if (to_download.empty()) return release_failures;

  std::vector<std::string> names;
  for (const auto* spec : to_download) names.emplace_back(spec->name);

  // Copied out so that the lock is held only for this statement.
  std::optional<MonotonicClock::time_point> last_failure =
      *lock_recover(last_failure_, "geo_ensure");
  const auto started = options_.monotonic_now();
  // Within the cooldown, or when the clock reads earlier than the last failure, nothing is fetched
  // and every pending name is returned as failed.
  if (last_failure && (started < *last_failure || started - *last_failure < kGeoEnsureCooldown)) {
    log::warn(kTarget, "[GeoData] 上次补齐失败未满冷却期，本次跳过");
    names.insert(names.end(), release_failures.begin(), release_failures.end());
    return names;
  }

  log::info(kTarget, "[GeoData] 配置用到整本 geo 库，启动前补齐", {{"files", name_list(names)}});
  // The deadline counts from before probing, so time spent probing uses up the download budget.
  const auto deadline = started + kGeoEnsureBudget;

  const std::vector<std::string> ordered = probe_geo_mirrors(manifest_dir, proxy, stop);
  {
    // Reloaded, and saved only when the front prefix differs; a failed save is ignored.
    GeoManifest current = GeoManifest::load(manifest_dir);
    if (!ordered.empty() && current.preferred_mirror != ordered.front()) {
      current.preferred_mirror = ordered.front();
      (void)GeoManifest::save(manifest_dir, current);
    }
  }

  std::vector<std::string> failures;
  for (const auto* spec : to_download) {
    // A failed file does not stop the others, and each one works to the same deadline.
    auto delivered = download(*spec, asset_dir, ordered, proxy, deadline, stop);
    if (!delivered) {
      failures.emplace_back(spec->name);
      continue;
    }
    // Loaded fresh for each file so that the record saved for an earlier file is kept.
    GeoManifest current = GeoManifest::load(manifest_dir);
    current.assets[std::string(spec->name)] = GeoAssetRecord{
        .size = delivered->bytes, .updated_at_ms = epoch_millis(options_.wall_now())};
    current.preferred_mirror = delivered->prefix;
    if (auto saved = GeoManifest::save(manifest_dir, current); !saved) {
      // Without its record the file counts as missing and is fetched again
      // by the next ensure.
      log::warn(kTarget, "[GeoData] 按需资产清单写入失败",
                {{"file", std::string(spec->name)}, {"error", saved.error()}});
      failures.emplace_back(spec->name);
    }
  }

  {
    // Full success clears the cooldown; any failure restarts it from now.
    auto cell = lock_recover(last_failure_, "geo_ensure");
    if (failures.empty()) {
      cell->reset();
    } else {
      *cell = options_.monotonic_now();
    }
  }
  if (!failures.empty()) {
    log::error(kTarget, "[GeoData] ❌ 按需资产补齐失败，mihomo 将自行尝试下载",
               {{"files", name_list(failures)}});
  }
  // Release failures from the embedded step come after the download failures.
  failures.insert(failures.end(), release_failures.begin(), release_failures.end());
  return failures;
}

}  // namespace quelt::geodata
