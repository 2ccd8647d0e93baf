/*
 * Tests reading and writing the geodata manifest, geodata_meta.json: its exact rendered text, a
 * strict loader that turns any invalid or unreadable file into the empty manifest, and a save that
 * writes a per-process temporary and renames it into place, reporting failures as text.
 */
#include "geodata/geo_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quelt::geodata {
namespace {

using quelt::testing::read_text_file;
using quelt::testing::TempDir;
using quelt::testing::write_text_file;

// The manifest's file inside the asset directory.
std::filesystem::path manifest_path(const TempDir& dir) { return dir / "geodata_meta.json"; }

TEST(GeoManifestRender, WritesTheEmptyManifestOnFourLines) {
  EXPECT_EQ(render_geo_manifest(GeoManifest{}),
            "{\n"
            "  \"assets\": {},\n"
            "  \"preferredMirror\": null\n"
            "}");
}

// Names sort by byte value, so the uppercase "ASN.mmdb" comes before "geosite.dat" whatever the
// insertion order.
TEST(GeoManifestRender, WritesRecordsInByteOrderOfTheirNames) {
  GeoManifest manifest;
  manifest.assets["geosite.dat"] = {.size = 4253623, .updated_at_ms = 1700000000123};
  manifest.assets["ASN.mmdb"] = {.size = 10, .updated_at_ms = 0};
  manifest.preferred_mirror = "https://github.com";
  EXPECT_EQ(render_geo_manifest(manifest),
            "{\n"
            "  \"assets\": {\n"
            "    \"ASN.mmdb\": {\n"
            "      \"size\": 10,\n"
            "      \"updated_at_ms\": 0\n"
            "    },\n"
            "    \"geosite.dat\": {\n"
            "      \"size\": 4253623,\n"
            "      \"updated_at_ms\": 1700000000123\n"
            "    }\n"
            "  },\n"
            "  \"preferredMirror\": \"https://github.com\"\n"
            "}");
}

TEST(GeoManifestLoad, ReadsStrictlyAndTakesAnythingInvalidAsEmpty) {
  const GeoManifest empty;
  GeoManifest one_record;
  one_record.assets["ASN.mmdb"] = {.size = 5, .updated_at_ms = 6};
  GeoManifest mirror_only;
  mirror_only.preferred_mirror = "https://m.example";
  GeoManifest both = one_record;
  both.preferred_mirror = "https://m.example";

  // A record with both required fields; later rows make a document invalid with both mirror
  // spellings at once, a record without updated_at_ms, a negative or fractional size, repeated
  // keys, null assets, text after the document or a three-element array.
  const std::string record = R"({"size":5,"updated_at_ms":6})";
  struct Row {
    std::string text;
    GeoManifest expected;
  };
  // Accepted forms include surrounding whitespace, the snake_case preferred_mirror key, a null
  // mirror, a two-element array of assets and mirror, and unknown fields at any depth.
  const std::vector<Row> rows = {
      {"", empty},
      {"[]", empty},
      {"{not json", empty},
      {"{}", empty},
      {"null", empty},
      {R"({"preferred_mirror":"https://m.example"})", mirror_only},
      {R"({"preferredMirror":null})", empty},
      {" \n" + std::string(R"({"assets":{"ASN.mmdb":)") + record + "}}\n\t ", one_record},
      {R"({"assets":{"ASN.mmdb":)" + record + R"(},"preferredMirror":"https://m.example"})", both},
      {R"([{"ASN.mmdb":)" + record + R"(},"https://m.example"])", both},
      {R"({"extra":[1,{"x":2}],"assets":{"ASN.mmdb":{"size":5,"note":"x","updated_at_ms":6}}})",
       one_record},
      // Invalid documents: the whole manifest is dropped, records included.
      {R"({"assets":{"ASN.mmdb":)" + record + R"(},"preferredMirror":"a","preferred_mirror":"b"})",
       empty},
      {R"({"assets":{"ASN.mmdb":{"size":5}}})", empty},
      {R"({"assets":{"ASN.mmdb":{"size":-5,"updated_at_ms":6}}})", empty},
      {R"({"assets":{"ASN.mmdb":{"size":5.5,"updated_at_ms":6}}})", empty},
      {R"({"assets":{"ASN.mmdb":)" + record + R"(,"ASN.mmdb":)" + record + "}}", empty},
      {R"({"assets":{},"assets":{}})", empty},
      {R"({"assets":null})", empty},
      {R"({"assets":{"ASN.mmdb":)" + record + "}} x", empty},
      {R"([{}, "a", "b"])", empty},
  };
  // Each row gets its own directory, so no manifest carries over between rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    TempDir dir;
    write_text_file(manifest_path(dir), row.text);
    EXPECT_EQ(GeoManifest::load(dir.path()), row.expected);
  }
}

TEST(GeoManifestLoad, AMissingFileIsTheEmptyManifest) {
  TempDir dir;
  // A missing file loads as empty rather than failing.
  EXPECT_EQ(GeoManifest::load(dir.path()), GeoManifest{});
}

TEST(GeoManifestLoad, AFifoInItsPlaceIsTheEmptyManifestAtOnce) {
  TempDir dir;
  // Opening a FIFO with no writer for reading normally blocks; load must return the empty manifest
  // without waiting for one.
  ASSERT_EQ(::mkfifo(manifest_path(dir).c_str(), 0600), 0);
  EXPECT_EQ(GeoManifest::load(dir.path()), GeoManifest{});
}

TEST(GeoManifestSave, ReplacesTheFilePastALeftoverTemporary) {
  TempDir dir;
  // A leftover of an earlier process that had this process id.
  const auto temp = dir / ("geodata_meta.json.tmp." + std::to_string(::getpid()));
  write_text_file(temp, "stale");
  write_text_file(manifest_path(dir), "old");

  GeoManifest manifest;
  manifest.assets["ASN.mmdb"] = {.size = 7, .updated_at_ms = 8};
  // The temporary is the manifest name plus .tmp. and the process id; the stale file there is
  // overwritten and renamed, so it is gone afterwards and the manifest holds the new rendering.
  ASSERT_TRUE(GeoManifest::save(dir.path(), manifest).has_value());
  EXPECT_EQ(read_text_file(manifest_path(dir)), render_geo_manifest(manifest));
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EQ(GeoManifest::load(dir.path()), manifest);
}

TEST(GeoManifestSave, AFailedRenameLeavesNoTemporaryAndTheOldState) {
  TempDir dir;
  // A non-empty directory where the manifest belongs cannot be renamed over.
  std::filesystem::create_directories(dir / "geodata_meta.json" / "inside");
  // The rename fails and the error names it; the directory still holds only the blocking
  // directory, so the temporary was removed.
  auto saved = GeoManifest::save(dir.path(), GeoManifest{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().find("rename"), std::string::npos) << saved.error();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"geodata_meta.json"});
  EXPECT_TRUE(std::filesystem::exists(dir / "geodata_meta.json" / "inside"));
}

TEST(GeoManifestSave, FailsWithTheSystemTextWhenTheDirectoryIsMissing) {
  TempDir dir;
  auto saved = GeoManifest::save(dir / "missing", GeoManifest{});
  ASSERT_FALSE(saved.has_value());
  // The error is the failing step, the path, and the system's message for the missing directory.
  EXPECT_EQ(saved.error(), "open " + (dir / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace quelt::geodata
