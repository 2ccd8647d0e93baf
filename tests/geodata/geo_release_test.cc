/*
 * Tests how embedded geodata files are released into a rules directory: which assets get written,
 * when an existing file is kept, how writes and errors are logged, and how case variants and
 * leftover write temporaries are swept away. Each test works in its own TempDir and checks both
 * the files on disk and the lines or events captured by LogCapture, so the exact log text is part
 * of what is checked. The helpers date a file, list a directory in sorted order, and build the
 * info line expected for one released asset. No test depends on state left by another.
 */
#include "geodata/geo_release.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "geodata/embedded_geo_assets.h"
#include "geodata/geo_validate.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::geodata {
namespace {

using quelt::testing::FileSizeLimit;
using quelt::testing::LogCapture;
using quelt::testing::read_text_file;
using quelt::testing::TempDir;
using quelt::testing::write_text_file;

// Dates the file `age` into the past (a negative age: into the future).
void set_age(const std::filesystem::path& path, std::chrono::seconds age) {
  // A positive age moves the time back from now. Only whole seconds survive, because to_time_t
  // drops the fraction and both nanosecond fields are zero.
  const auto when = std::chrono::system_clock::now() - age;
  const auto seconds = std::chrono::system_clock::to_time_t(when);
  // Access and modification times get the same value. AT_SYMLINK_NOFOLLOW dates a link itself, not
  // the file it points to.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Entries of every type, directories included, are listed. Sorting keeps comparisons free of the
// directory's iteration order.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The exact info line expected for one released asset, ending with the content size in bytes. Any
// change to the release log format must be mirrored here.
std::string release_line(const EmbeddedGeoAsset& asset) {
  return "INFO proxy_config::mihomo: [mihomo-rules] ✅ 释放 " + std::string(asset.name) + " (" +
         std::to_string(asset.content.size()) + " bytes)";
}

TEST(EmbeddedGeoAssets, AreTheFiveFilesInTheirFormats) {
  struct Expected {
    std::string_view name;
    GeoAssetKind kind;
  };
  // The loop below compares by index, so this order matters. Later tests rely on it, taking index
  // 0 as the cn geoip set and index 3 as the database.
  const std::vector<Expected> expected = {{"geoip-cn.mrs", GeoAssetKind::Mrs},
                                          {"geosite-cn.mrs", GeoAssetKind::Mrs},
                                          {"geosite-category-ads-all.mrs", GeoAssetKind::Mrs},
                                          {"geoip.metadb", GeoAssetKind::Mmdb}};
  auto assets = always_released_geo_assets();
  ASSERT_EQ(assets.size(), expected.size());
  TempDir dir;
  auto check = [&](const EmbeddedGeoAsset& asset, GeoAssetKind kind) {
    SCOPED_TRACE(std::string(asset.name));
    write_text_file(dir / asset.name, asset.content);
    // Bounds of 1 byte to 1 GiB (1u << 30) mean only the format is being tested here, not the
    // size.
    const GeoAssetSpec spec{
        .name = asset.name, .release_path = "", .min_size = 1, .max_size = 1u << 30, .kind = kind};
    auto valid = validate_geo_asset(spec, dir / asset.name);
    EXPECT_TRUE(valid.has_value()) << valid.error();
  };
  for (std::size_t i = 0; i < assets.size(); ++i) {
    EXPECT_EQ(assets[i].name, expected[i].name);
    check(assets[i], expected[i].kind);
  }
  // The geosite file is not in the always-released list. It comes from its own accessor and is
  // checked separately as a Dat.
  EXPECT_EQ(embedded_geosite().name, "geosite.dat");
  check(embedded_geosite(), GeoAssetKind::Dat);
}

TEST(ReleaseEmbeddedGeoAssets, WritesMissingFilesOnceAndLeavesMatchingOnes) {
  TempDir root;
  // The directory is nested two levels and does not exist yet, so the release must create both
  // levels.
  const auto dir = root / "home" / "mihomo";
  LogCapture logs;
  release_embedded_geo_assets(dir);
  std::vector<std::string> expected_lines;
  for (const auto& asset : always_released_geo_assets()) {
    EXPECT_EQ(read_text_file(dir / asset.name), asset.content);
    expected_lines.push_back(release_line(asset));
  }
  // Exactly one info line per asset, in list order, and nothing else.
  EXPECT_EQ(logs.lines(), expected_lines);
  // Four files mean exactly the four assets are present; a leftover temporary would make the count
  // five.
  EXPECT_EQ(names_in(dir).size(), 4u);  // no temporary left

  logs.clear();
  // On the second run every file already matches, so nothing is logged and nothing is rewritten.
  release_embedded_geo_assets(dir);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(ReleaseEmbeddedGeoAssets, TrustsTheManifestRecordAndTheEmbeddedLength) {
  TempDir dir;
  const auto& geoip_cn = always_released_geo_assets()[0];
  const auto& metadb = always_released_geo_assets()[3];
  // A newer rule set recorded in the manifest stays; a database of the
  // embedded length stays whatever its content; others are replaced.
  const std::string newer(600, 'n');
  write_text_file(dir / geoip_cn.name, newer);
  GeoManifest manifest;
  // The recorded size of 600 matches the 600-byte file written above. With that record the file
  // stays, even though its bytes differ from the embedded content.
  manifest.assets[std::string(geoip_cn.name)] = {.size = 600, .updated_at_ms = 1};
  ASSERT_TRUE(GeoManifest::save(dir.path(), manifest).has_value());
  // Same length as the embedded database but different bytes. The length alone decides that this
  // file stays.
  const std::string same_length(metadb.content.size(), 'm');
  write_text_file(dir / metadb.name, same_length);
  // This file is neither recorded in the manifest nor of the embedded length, so it is replaced.
  write_text_file(dir / "geosite-cn.mrs", "short");

  release_embedded_geo_assets(dir.path());
  EXPECT_EQ(read_text_file(dir / geoip_cn.name), newer);
  EXPECT_EQ(read_text_file(dir / metadb.name), same_length);
  EXPECT_EQ(read_text_file(dir / "geosite-cn.mrs"), always_released_geo_assets()[1].content);
}

TEST(ReleaseEmbeddedGeoAssets, WarnsWhenTheDirectoryCannotBeCreated) {
  TempDir root;
  // A regular file where the directory should be makes directory creation fail.
  write_text_file(root / "file", "x");
  LogCapture logs;
  release_embedded_geo_assets(root / "file");
  const auto events = logs.events();
  // Only the warning is logged and no per-asset lines follow, so the release stops after the
  // failed creation.
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  EXPECT_EQ(event.level, log::Level::Warn);
  EXPECT_EQ(event.message, "[mihomo-rules] 创建目录失败");
  // The first field carries the path that could not be created.
  EXPECT_EQ(event.fields[0].text, (root / "file").string());
  EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"file"});
}

TEST(CleanGeoAssetVariants, RemovesCaseVariantsButNotDirectories) {
  TempDir dir;
  write_text_file(dir / "GeoSite.dat", "engine's own download");
  // A directory whose name is a case variant must survive the sweep.
  std::filesystem::create_directory(dir / "GEOSITE.DAT");
  write_text_file(dir / "geosite.dat", "kept");
  LogCapture logs;
  clean_geo_asset_variants(dir.path(), "geosite.dat");
  // Only the file variant GeoSite.dat is removed. The sorted listing puts the upper-case name
  // first in byte order.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"GEOSITE.DAT", "geosite.dat"}));
  // A single warning names both the removed file and the canonical name.
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{
                "WARN proxy_config::geodata: [GeoData] 清掉大小写变体（引擎自行下载的遗留）"
                " file=GeoSite.dat canonical=geosite.dat"});
}

TEST(CleanGeoAssetVariants, RemovesWritingTemporariesAfterTheirGrace) {
  using std::chrono::seconds;
  struct Row {
    std::string name;
    seconds age;
    bool removed;
  };
  // A file is removed when it is the canonical name, then a dot-separated middle part (which may
  // be empty, as in the fourth row), then .writing, and is older than the grace period. At 30 s it
  // is within the grace, at 61 s past it, and a file dated 300 s into the future is kept. A name
  // without the middle part, a .downloading suffix, or another asset's name is never touched.
  const std::vector<Row> rows = {
      {"geosite.dat.4242.0.writing", seconds(30), false},
      {"geosite.dat.4242.1.writing", seconds(61), true},
      {"geosite.dat.4242.2.writing", seconds(-300), false},
      {"geosite.dat..writing", seconds(61), true},
      {"geosite.dat.writing", seconds(61), false},
      {"geosite.dat.4242.downloading", seconds(61), false},
      {"geoip.metadb.4242.0.writing", seconds(61), false},
  };
  TempDir dir;
  for (const auto& row : rows) {
    write_text_file(dir / row.name, "partial");
    // Dating must come after writing, because writing would reset the modification time.
    set_age(dir / row.name, row.age);
  }
  LogCapture logs;
  clean_geo_asset_variants(dir.path(), "geosite.dat");
  std::vector<std::string> expected_lines;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(std::filesystem::exists(dir / row.name), !row.removed);
    if (row.removed) {
      expected_lines.push_back(
          "WARN proxy_config::geodata: [GeoData] 清掉中断遗留的写入临时文件 file=" + row.name);
    }
  }
  // Both sides are sorted, since removals follow directory iteration order.
  std::sort(expected_lines.begin(), expected_lines.end());
  auto lines = logs.lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, expected_lines);
}

TEST(WriteGeoAsset, AFailedWriteLeavesNothingAndIsLogged) {
  TempDir dir;
  LogCapture logs;
  {
    // While no_growth is alive, writing the content fails with "File too large", as the logged
    // error shows.
    FileSizeLimit no_growth;
    EXPECT_FALSE(write_geo_asset(dir / "a.dat", "a.dat", "content"));
  }
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].message, "[mihomo-rules] ❌ 写入规则文件失败");
  // The second field holds the operation, the target path and the system message.
  EXPECT_EQ(logs.events()[0].fields[1].text,
            "write " + (dir / "a.dat").string() + ": File too large");
  // The failed write leaves neither the target nor a temporary behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  EXPECT_TRUE(write_geo_asset(dir / "a.dat", "a.dat", "content"));
  // In place already: nothing written.
  EXPECT_TRUE(write_geo_asset(dir / "a.dat", "a.dat", "CONTENT"));
  // Both strings are 7 bytes long, so the file keeps the first content written.
  EXPECT_EQ(read_text_file(dir / "a.dat"), "content");
}

TEST(ReleaseEmbeddedGeosite, ReplacesAnyOtherSizeAndReportsFailure) {
  TempDir dir;
  // A file of a different size is replaced, even though its text claims to be newer.
  write_text_file(dir / "geosite.dat", "a newer, larger GeoSite list than the embedded one");
  write_text_file(dir / "GeoSite.dat", "variant");
  EXPECT_TRUE(release_embedded_geosite(dir.path()));
  EXPECT_EQ(read_text_file(dir / "geosite.dat"), embedded_geosite().content);
  // The release also removes the GeoSite.dat variant, leaving a single file.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"geosite.dat"});

  write_text_file(dir / "blocker", "x");
  // With a regular file in place of the directory, the release returns false.
  EXPECT_FALSE(release_embedded_geosite(dir / "blocker"));
}

TEST(EnsureEmbeddedGeosite, KeepsOnlyOtherAssetsOnTheDownloadList) {
  TempDir dir;
  std::vector<std::string> failures;
  // When asked about another asset, it writes nothing and returns true, so that asset stays on the
  // download list.
  EXPECT_TRUE(ensure_embedded_geosite(dir.path(), "ASN.mmdb", failures));
  EXPECT_FALSE(std::filesystem::exists(dir / "geosite.dat"));
  // For geosite.dat it releases the embedded copy and returns false, taking the file off the
  // download list. A success adds nothing to failures.
  EXPECT_FALSE(ensure_embedded_geosite(dir.path(), "geosite.dat", failures));
  EXPECT_EQ(read_text_file(dir / "geosite.dat"), embedded_geosite().content);
  EXPECT_TRUE(failures.empty());

  write_text_file(dir / "blocker", "x");
  LogCapture logs;
  // When the release fails it still returns false, so no download is tried. Instead the name is
  // added to failures and an error line is logged.
  EXPECT_FALSE(ensure_embedded_geosite(dir / "blocker", "geosite.dat", failures));
  EXPECT_EQ(failures, std::vector<std::string>{"geosite.dat"});
  EXPECT_TRUE(logs.contains(
      "ERROR proxy_config::geodata: [GeoData] ❌ 内嵌版释放失败，不再尝试下载 file=geosite.dat"));
}

TEST(ProvisionCountryMmdb, CopiesTheCountryDatabaseFromTheGeoDirectory) {
  TempDir root;
  const auto home = root / "mihomo";
  // The source lives in a geo directory beside the home directory, under the same root.
  const auto source = root / "geo" / "country.mmdb";
  LogCapture logs;
  // With no source, nothing is copied and a debug line names the missing path. The call still
  // releases the embedded assets, as the database size check below shows.
  provision_country_mmdb(home);
  EXPECT_FALSE(std::filesystem::exists(home / "Country.mmdb"));
  EXPECT_TRUE(logs.contains("DEBUG proxy_config::mihomo: [mihomo] 内置 country.mmdb 不存在: " +
                            source.string() + "（mihomo 会尝试联网下载）"));
  EXPECT_EQ(std::filesystem::file_size(home / "geoip.metadb"),
            always_released_geo_assets()[3].content.size());

  std::filesystem::create_directories(source.parent_path());
  write_text_file(source, "country data");
  logs.clear();
  // A trailing separator on the home path must lead to the same target.
  provision_country_mmdb(home / "");
  EXPECT_EQ(read_text_file(home / "Country.mmdb"), "country data");
  // 12 is the byte length of "country data".
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"INFO proxy_config::mihomo: [mihomo] ✅ 预置 "
                                                   "Country.mmdb (12 字节) ← " +
                                                   source.string()});

  // A target of the source's size is taken as the same copy.
  write_text_file(home / "Country.mmdb", "COUNTRY DATA");
  logs.clear();
  // The target has the same 12-byte size as the source, so no copy is made and nothing is logged,
  // even though the bytes differ.
  provision_country_mmdb(home);
  EXPECT_EQ(read_text_file(home / "Country.mmdb"), "COUNTRY DATA");
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace quelt::geodata
