/*
 * Tests validate_geo_asset, which checks a file first against the inclusive size bounds of a
 * GeoAssetSpec and then against its kind's format, returning an error string that starts with the
 * asset name. Each Row is written to a fresh temp file and validated under the name x.bin, so
 * every expected error begins with that name, and an empty expected error means the file is
 * accepted. The rows cover size limits, refusal of HTML or XML pages, the head check for each
 * kind, decoding of the rule-set frame and its limits, and unreadable files. The marker search
 * used for databases is tested separately.
 */
#include "geodata/geo_validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "geo_test_bytes.h"
#include "support/temp_dir.h"
#include "support/zstd_frames.h"

namespace quelt::geodata {
namespace {

using quelt::geodata::testing::mmdb_bytes;
using quelt::geodata::testing::mrs_body;
using quelt::testing::TempDir;
using quelt::testing::write_text_file;
using quelt::testing::zstd_expanding_frame;
using quelt::testing::zstd_skippable_frame;
using quelt::testing::zstd_stored_frame;

// 2^40 bytes is far above any test file, so by default only the format decides.
constexpr std::uint64_t kNoLimit = 1ull << 40;

struct Row {
  const char* label;
  GeoAssetKind kind;
  std::string bytes;
  std::string error;  // empty: accepted
  // With these defaults the size never matters unless a row sets its own bounds.
  std::uint64_t min_size = 0;
  std::uint64_t max_size = kNoLimit;
};

void check(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A new directory for each row, so no file carries over from one row to the next.
    TempDir dir;
    write_text_file(dir / "asset", row.bytes);
    const GeoAssetSpec spec{.name = "x.bin",
                            .release_path = "",
                            .min_size = row.min_size,
                            .max_size = row.max_size,
                            .kind = row.kind};
    auto valid = validate_geo_asset(spec, dir / "asset");
    if (row.error.empty()) {
      EXPECT_TRUE(valid.has_value()) << valid.error();
    } else {
      // ASSERT returns from check itself, so a row that is wrongly accepted skips all the rows
      // after it.
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error(), row.error);
    }
  }
}

// 100 bytes in all: a leading 0x0A, which the Dat check accepts (0x0B is refused below), followed
// by 99 filler bytes.
const std::string kDat = "\x0A" + std::string(99, 'z');

// Files of exactly the minimum or exactly the maximum size pass. Bounds of 101 and 99 each miss
// the 100-byte file by one byte.
TEST(ValidateGeoAsset, SizeBoundsAreInclusive) {
  check({
      {"exactly the minimum", GeoAssetKind::Dat, kDat, "", 100, 200},
      {"exactly the maximum", GeoAssetKind::Dat, kDat, "", 50, 100},
      {"one byte short", GeoAssetKind::Dat, kDat, "x.bin 只有 100 字节，低于下限 101", 101, 200},
      {"one byte over", GeoAssetKind::Dat, kDat, "x.bin 有 100 字节，超出上限 99", 0, 99},
  });
}

TEST(ValidateGeoAsset, RefusesPagesAfterBlanksOnly) {
  // The padding keeps each file longer than the head that is read. The 7-byte file in the
  // unreadable-files test shows that a shorter file fails.
  const std::string pad(80, 'p');
  // Only space, tab, CR, LF and form feed are skipped before the page check, and the tag is
  // matched regardless of case. A byte-order mark or a vertical tab stops the skip, so such a file
  // reaches the Dat check and fails there instead.
  check({
      {"upper-case html after blanks", GeoAssetKind::Dat, " \t\r\n\f<HTML lang=en>" + pad,
       "x.bin 返回的是 HTML 页面，不是数据库"},
      {"doctype", GeoAssetKind::Mmdb, "<!DocType html>" + pad,
       "x.bin 返回的是 HTML 页面，不是数据库"},
      {"xml", GeoAssetKind::Mrs, "<?xml version=\"1.0\"?>" + pad,
       "x.bin 返回的是 HTML 页面，不是数据库"},
      {"after a byte-order mark", GeoAssetKind::Dat, "\xEF\xBB\xBF<html>" + pad,
       "x.bin 不是有效的 v2ray .dat"},
      {"after a vertical tab", GeoAssetKind::Dat, "\v<html>" + pad, "x.bin 不是有效的 v2ray .dat"},
      {"a head of white space only", GeoAssetKind::Dat, "\n" + std::string(63, ' '), ""},
  });
}

TEST(ValidateGeoAsset, TestsEachFormat) {
  const std::string pad(64, 'p');
  // The marker is searched for in the last 128 KiB: a marker starting exactly 128*1024 bytes
  // before the end is found, while one byte further back is not. A 100-byte file is searched
  // whole. Srs needs version byte 1 and a fifth byte of 0x78.
  check({
      {"dat", GeoAssetKind::Dat, "\x0A" + pad, ""},
      {"not a dat", GeoAssetKind::Dat, "\x0B" + pad, "x.bin 不是有效的 v2ray .dat"},
      {"mmdb marker near the end", GeoAssetKind::Mmdb, mmdb_bytes(300 * 1024), ""},
      {"mmdb marker at the edge of the tail window", GeoAssetKind::Mmdb,
       mmdb_bytes(300 * 1024, 128 * 1024), ""},
      {"mmdb marker too far from the end", GeoAssetKind::Mmdb,
       mmdb_bytes(300 * 1024, 128 * 1024 + 1), "x.bin 缺少 MaxMind 标记，文件损坏或被截断"},
      {"small mmdb", GeoAssetKind::Mmdb, mmdb_bytes(100, 20), ""},
      {"srs", GeoAssetKind::Srs, std::string("SRS\x01\x78", 5) + pad, ""},
      {"srs version 0", GeoAssetKind::Srs, std::string("SRS\x00\x78", 5) + pad,
       "x.bin 不是有效的 sing-box .srs"},
      {"srs without zlib", GeoAssetKind::Srs, std::string("SRS\x01\x00", 5) + pad,
       "x.bin 不是有效的 sing-box .srs"},
  });
}

TEST(ValidateGeoAsset, DecodesTheRuleSetFrame) {
  const std::string invalid = "x.bin 不是有效的 mihomo .mrs";
  // The file must begin with a zstd frame that uses no dictionary. Its decoded body must start
  // with the four-byte header and behaviour 0 or 1, and the checksum is not verified. The first
  // frame must decode to at least 13 bytes: a rest of 7 gives 4+1+7 = 12, which fails. Output
  // reaching 128 MiB is refused, while output just under it passes.
  check({
      {"domain rule set", GeoAssetKind::Mrs, zstd_stored_frame(mrs_body(0, 60)), ""},
      {"ipcidr rule set", GeoAssetKind::Mrs, zstd_stored_frame(mrs_body(1, 60)), ""},
      {"checksum does not match", GeoAssetKind::Mrs,
       zstd_stored_frame(mrs_body(1, 60), {.checksum = true, .checksum_value = 1}), ""},
      {"behaviour 2", GeoAssetKind::Mrs, zstd_stored_frame(mrs_body(2, 60)), invalid},
      {"other version", GeoAssetKind::Mrs,
       zstd_stored_frame(std::string("MRS\x02\x00", 5) + std::string(60, '\0')), invalid},
      {"fewer than 13 bytes decoded", GeoAssetKind::Mrs,
       zstd_stored_frame(mrs_body(0, 7)) + zstd_stored_frame(mrs_body(0, 60)), invalid},
      {"skippable frame first", GeoAssetKind::Mrs,
       zstd_skippable_frame("x") + zstd_stored_frame(mrs_body(0, 60)), invalid},
      {"dictionary frame", GeoAssetKind::Mrs,
       zstd_stored_frame(mrs_body(0, 60), {.dictionary_id = 3}), invalid},
      {"plain body", GeoAssetKind::Mrs, mrs_body(0, 60), invalid},
      {"decodes to 128 MiB", GeoAssetKind::Mrs, zstd_expanding_frame(mrs_body(0, 60), 1024),
       invalid},
      {"decodes to just under 128 MiB", GeoAssetKind::Mrs,
       zstd_expanding_frame(mrs_body(0, 60), 1023), ""},
  });
}

// Each error gives a reason after the name: end of file when the head is short, or the system
// message when the open fails.
TEST(ValidateGeoAsset, ReportsFilesItCannotRead) {
  check({
      {"shorter than the head window", GeoAssetKind::Dat, "\x0A short",
       "x.bin 读取头部失败: unexpected end of file"},
  });
  TempDir dir;
  const GeoAssetSpec spec{.name = "ASN.mmdb",
                          .release_path = "",
                          .min_size = 0,
                          .max_size = 1,
                          .kind = GeoAssetKind::Mmdb};
  // The open fails first, so the 1-byte maximum is never reached and the error is the read error.
  auto missing = validate_geo_asset(spec, dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "ASN.mmdb 无法读取: No such file or directory");
}

// The marker is found at every position, including one byte in, right after a partial lead byte. A
// string one byte short of the marker, or an empty string, is not a match.
TEST(FindMaxmindMarker, SearchesEveryPosition) {
  const std::string marker = "\xAB\xCD\xEFMaxMind.com";
  EXPECT_TRUE(find_maxmind_marker(marker));
  EXPECT_TRUE(find_maxmind_marker("\xAB" + marker + "tail"));
  EXPECT_FALSE(find_maxmind_marker(marker.substr(0, marker.size() - 1)));
  EXPECT_FALSE(find_maxmind_marker(""));
}

}  // namespace
}  // namespace quelt::geodata
