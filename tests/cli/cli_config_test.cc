/*
 * Tests CliConfig's compact JSON form, its strict reader and its on-disk store. save writes the
 * JSON encrypted, with owner-only permissions, and creates the data directory when it is missing.
 * load reads the store first, then a legacy plain file, and otherwise falls back to the default
 * record. A legacy file that loads is saved as the store and removed only when that save succeeds.
 * A failed save returns the target path and the OS reason and logs one warning.
 */
#include "cli/cli_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "foundation/storage_crypto.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

// The exact text expected from cli_config_json for a default CliConfig: optional fields are null,
// the ports are 2080 and 9091, and both flags are false. Key order and compactness matter, because
// later tests edit this text by position.
constexpr std::string_view kDefaultJson =
    R"({"session_json":null,"panel_url":null,"panel_type":null,"nodes_json":null,)"
    R"("selected_node":null,"binary_path":null,"sub_urls":null,"node_delays":null,)"
    R"("port":2080,"api_port":9091,"connected":false,"tun_enabled":false,"panel_identity":null})";

// Every field is set, the ports differ from the defaults and one name is not ASCII. A round trip
// therefore exercises each field, and the expected JSON shows that non-ASCII text is written
// unescaped.
CliConfig full_record() {
  return CliConfig{
      .session_json = R"({"token":"t"})",
      .panel_url = "https://panel.example",
      .panel_type = "xboard",
      .nodes_json = "[]",
      .selected_node = "香港 01",
      .binary_path = "/opt/mihomo",
      .sub_urls = std::vector<std::string>{"https://a.example/s", "https://b.example/s"},
      .node_delays = "{}",
      .port = 7890,
      .api_port = 9090,
      .connected = true,
      .tun_enabled = true,
      .panel_identity = "ab12",
  };
}

// Gives each test a fresh temporary directory with the paths of the encrypted store and the legacy
// file inside it.
class CliConfigStore : public ::testing::Test {
 protected:
  std::filesystem::path store() const { return dir_ / kCliConfigFileName; }
  std::filesystem::path legacy() const { return dir_ / kLegacyCliConfigFileName; }

  testing::TempDir dir_;
};

TEST(CliConfigJson, IsCompactInDeclarationOrder) {
  EXPECT_EQ(cli_config_json(CliConfig{}), kDefaultJson);
  EXPECT_EQ(
      cli_config_json(full_record()),
      R"({"session_json":"{\"token\":\"t\"}","panel_url":"https://panel.example",)"
      R"("panel_type":"xboard","nodes_json":"[]","selected_node":"香港 01",)"
      R"("binary_path":"/opt/mihomo","sub_urls":["https://a.example/s","https://b.example/s"],)"
      R"("node_delays":"{}","port":7890,"api_port":9090,"connected":true,)"
      R"("tun_enabled":true,"panel_identity":"ab12"})");
  // Writing then reading gives back an equal record, so the writer and the strict reader agree on
  // every field.
  EXPECT_EQ(parse_cli_config(cli_config_json(full_record())), full_record());
}

TEST(CliConfigJson, ReadsStrictly) {
  // These four keys are the ones the reader requires; every other field is optional.
  const std::string required =
      R"("port":2080,"api_port":9091,"connected":false,"tun_enabled":false)";
  struct Case {
    std::string text;
    bool accepted;
  } const cases[] = {
      {"{" + required + "}", true},
      {R"({"tun_enabled":true,"connected":true,"api_port":1,"port":2,"extra":{"x":[1]}})", true},
      {R"({"port":2080,"api_port":9091,"connected":false})", false},  // no tun_enabled
      {R"({"api_port":9091,"connected":false,"tun_enabled":false})", false},
      {"{" + required + R"(,"port":1})", false},  // a key twice
      {R"({"port":70000,"api_port":9091,"connected":false,"tun_enabled":false})", false},
      {R"({"port":-1,"api_port":9091,"connected":false,"tun_enabled":false})", false},
      {R"({"port":"2080","api_port":9091,"connected":false,"tun_enabled":false})", false},
      {"{" + required + R"(,"sub_urls":"https://a"})", false},
      {"{" + required + R"(,"panel_url":7})", false},
      {"{" + required + "} x", false},
      {"", false},
  };
  // The accepted rows show that key order does not matter and that unknown keys, nested values
  // included, are skipped. The rejected rows cover a missing required key, a repeated key, a port
  // below 0 or above 65535, wrong JSON types, text after the object, and empty input.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_cli_config(c.text).has_value(), c.accepted);
  }
  // Column 47 is the closing brace of this 47-character text, which is where the reader finds the
  // key absent.
  EXPECT_EQ(parse_cli_config(R"({"port":2080,"api_port":9091,"connected":false})").error(),
            "missing field `tun_enabled` at line 1 column 47");
}

// A stored 0 means "unset", so each port takes its default: 0 becomes 2080 and 9091 respectively.
TEST(CliConfigJson, ZeroPortsReadAsTheDefaults) {
  const auto config =
      parse_cli_config(R"({"port":0,"api_port":0,"connected":false,"tun_enabled":false})");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->port, 2080);
  EXPECT_EQ(config->api_port, 9091);
}

// With neither file present, load returns defaults without writing or migrating anything.
TEST_F(CliConfigStore, NoFilesGiveTheDefaultAndCreateNothing) {
  EXPECT_EQ(CliConfig::load(dir_.path()), CliConfig{});
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(CliConfigStore, SavesEncryptedOwnerOnly) {
  ASSERT_TRUE(full_record().save(dir_.path()));
  const std::string stored = testing::read_text_file(store());
  // This comparison expects encrypt_for_storage to produce the same text for the same JSON.
  EXPECT_EQ(stored, *encrypt_for_storage(cli_config_json(full_record())));
  struct stat status {};
  ASSERT_EQ(::stat(store().c_str(), &status), 0);
  // Only the owner's read and write bits may be set, because the store holds the session.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(CliConfig::load(dir_.path()), full_record());
}

// A plain store is still read, and its unknown key is dropped. The next save encrypts it.
TEST_F(CliConfigStore, PlainStoreIsReadAndSavedEncrypted) {
  testing::write_text_file(
      store(), R"({"port":0,"api_port":0,"connected":true,"tun_enabled":false,"unknown":1})");
  CliConfig config = CliConfig::load(dir_.path());
  EXPECT_TRUE(config.connected);
  EXPECT_EQ(config.port, 2080);
  ASSERT_TRUE(config.save(dir_.path()));
  EXPECT_EQ(decrypt_for_storage(testing::read_text_file(store())),
            std::string(kDefaultJson)
                .replace(kDefaultJson.find("\"connected\":false"), 17, "\"connected\":true"));
}

// Text that is not valid encrypted data and not valid JSON is treated as no store. load neither
// overwrites nor deletes it.
TEST_F(CliConfigStore, DamagedStoreLooksLikeNoStoreAndStays) {
  testing::write_text_file(store(), "bm90IGVuY3J5cHRlZA==");
  EXPECT_EQ(CliConfig::load(dir_.path()), CliConfig{});
  EXPECT_EQ(testing::read_text_file(store()), "bm90IGVuY3J5cHRlZA==");
}

// The legacy file is read with the usual port defaults, written out encrypted as the store, and
// then deleted. A second load therefore reads the store and returns the same record.
TEST_F(CliConfigStore, LegacyFileIsMigratedOnce) {
  testing::write_text_file(
      legacy(),
      R"({"session_json":"{}","port":0,"api_port":0,"connected":false,"tun_enabled":false})");
  const CliConfig migrated = CliConfig::load(dir_.path());
  EXPECT_EQ(migrated.session_json, "{}");
  EXPECT_EQ(migrated.port, 2080);
  EXPECT_EQ(migrated.api_port, 9091);
  EXPECT_FALSE(std::filesystem::exists(legacy()));
  EXPECT_EQ(decrypt_for_storage(testing::read_text_file(store())), cli_config_json(migrated));
  EXPECT_EQ(CliConfig::load(dir_.path()), migrated);
}

// A store that loads means the legacy file is neither read nor removed.
TEST_F(CliConfigStore, ValidStoreWinsOverTheLegacyFile) {
  ASSERT_TRUE(full_record().save(dir_.path()));
  const std::string legacy_text =
      R"({"port":1,"api_port":2,"connected":false,"tun_enabled":false})";
  testing::write_text_file(legacy(), legacy_text);
  EXPECT_EQ(CliConfig::load(dir_.path()), full_record());
  EXPECT_EQ(testing::read_text_file(legacy()), legacy_text);
}

// A store missing a required key counts as invalid, so the legacy file supplies the record
// instead.
TEST_F(CliConfigStore, StoreWithoutTunEnabledFallsBackToTheLegacyFile) {
  testing::write_text_file(store(), R"({"port":1,"api_port":2,"connected":false})");
  testing::write_text_file(legacy(),
                           R"({"port":3,"api_port":4,"connected":false,"tun_enabled":true})");
  const CliConfig config = CliConfig::load(dir_.path());
  EXPECT_EQ(config.port, 3);
  EXPECT_TRUE(config.tun_enabled);
}

// Here the store path is a directory, so the migration save fails at the rename. load still
// returns the legacy record and logs the failure, and the legacy file is kept so its data is not
// lost.
TEST_F(CliConfigStore, LegacyFileStaysWhenTheSaveFails) {
  // A directory where the store belongs: it cannot be read or replaced.
  std::filesystem::create_directory(store());
  const std::string legacy_text =
      R"({"port":3,"api_port":4,"connected":false,"tun_enabled":false})";
  testing::write_text_file(legacy(), legacy_text);
  testing::LogCapture log;
  EXPECT_EQ(CliConfig::load(dir_.path()).port, 3);
  EXPECT_EQ(testing::read_text_file(legacy()), legacy_text);
  EXPECT_TRUE(log.contains("[配置] CliConfig rename 落盘失败: "));
}

TEST_F(CliConfigStore, AFirstSaveMakesTheDataDirectory) {
  const std::filesystem::path data_dir = dir_ / "home" / ".quelt-cli";
  // save creates the missing parent directories.
  ASSERT_TRUE(full_record().save(data_dir));
  EXPECT_EQ(CliConfig::load(data_dir), full_record());
  // The data directory is created with mode 0700.
  EXPECT_EQ(std::filesystem::status(data_dir).permissions(), std::filesystem::perms::owner_all);
}

// The "directory" is a regular file, so opening the temporary file fails. The error carries the
// would-be store path and the OS text, exactly one warning is logged, and the file keeps its
// contents.
TEST_F(CliConfigStore, SaveIntoAnUnusableDirectoryWarnsWritesNothingAndSaysWhy) {
  const std::filesystem::path not_a_dir = dir_ / "file";
  testing::write_text_file(not_a_dir, "x");
  testing::LogCapture log;
  const auto saved = full_record().save(not_a_dir);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().path, not_a_dir / kCliConfigFileName);
  EXPECT_EQ(saved.error().reason, "Not a directory");
  const auto warnings = log.find("[配置]");
  ASSERT_EQ(warnings.size(), 1u);
  const std::string path = not_a_dir.string();
  EXPECT_EQ(testing::LogCapture::render_line(warnings[0]),
            "WARN quelt_cli::config: [配置] CliConfig 临时文件写入失败: open " + path +
                ": Not a directory (" + path + ")");
  EXPECT_EQ(testing::read_text_file(not_a_dir), "x");
}

}  // namespace
}  // namespace quelt::cli
