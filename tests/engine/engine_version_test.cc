/*
 * Tests read_engine_version and detect_binary_version. read_engine_version parses version output
 * into a VersionReading: the version, the trimmed first line and the rule that matched.
 * detect_binary_version runs a binary with a version flag under a time limit, reads stdout and
 * stderr, and returns the parsed version or std::nullopt. Fixture scripts record the arguments
 * they receive, so the flag choice can be checked, and each failure leaves a log line naming its
 * cause.
 */
#include "engine/engine_version.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using namespace std::chrono_literals;
using Source = VersionReading::Source;
using testing::LogCapture;
using testing::TempDir;

TEST(ReadEngineVersion, FollowsTheOrderOfTheRules) {
  struct Row {
    std::string output;
    std::string version;
    Source source;
  };
  // Rows follow rule order. A dotted number on the first line wins and gains a "v" (1.9.0-beta.2
  // gives v1.9.0, and non-ASCII digits count). Next comes a pre-release word, then "unknown" in
  // lower case, then a version anywhere in the full output. A number glued to letters, an
  // underscore or an accent, or one with only two parts, matches nothing.
  const std::vector<Row> rows = {
      {"engine 1.2.3 linux", "v1.2.3", Source::FirstLine},
      {"engine v1.2.3.4", "v1.2.3.4", Source::FirstLine},
      {"Mihomo Meta v1.19.0 linux amd64 with go1.22.5", "v1.19.0", Source::FirstLine},
      {"1.9.0-beta.2", "v1.9.0", Source::FirstLine},
      {"engine 1.2.3\r\nmore", "v1.2.3", Source::FirstLine},
      {"build ١.٢.٣", "v١.٢.٣", Source::FirstLine},
      {"build alpha-7 (dev)", "alpha-7", Source::PreRelease},
      {"nightly BETA", "BETA", Source::PreRelease},
      {"Version UNKNOWN", "unknown", Source::VersionUnknown},
      {"sing-box\nversion 2.0.1 extra", "v2.0.1", Source::FullOutput},
      {"built with go1.21.5", "", Source::None},
      {"xv1.2.3 _1.2.3 é1.2.3 1.2", "", Source::None},
      {"", "", Source::None},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    const VersionReading reading = read_engine_version(row.output);
    EXPECT_EQ(reading.version, row.version);
    EXPECT_EQ(reading.source, row.source);
  }
}

TEST(ReadEngineVersion, FirstLineIsTrimmedAndEndsAtTheLineFeed) {
  // The first line stops at the line feed, with the carriage return and any surrounding spaces and
  // tabs trimmed off.
  EXPECT_EQ(read_engine_version(" \t dev build \r\n1.2.3").first_line, "dev build");
  EXPECT_EQ(read_engine_version("  no feed  ").first_line, "no feed");
}

class DetectBinaryVersion : public ::testing::Test {
 protected:
  // An executable shell script at dir_/name that records its arguments.
  std::string script(std::string_view name, std::string_view body) {
    const auto path = dir_ / name;
    testing::write_text_file(
        path, fmt::format("#!/bin/sh\necho \"$*\" > '{}'\n{}\n", (dir_ / "args").string(), body));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  std::string args() const { return testing::read_text_file(dir_ / "args"); }

  TempDir dir_;
};

TEST_F(DetectBinaryVersion, ChoosesTheFlagByKind) {
  struct Row {
    std::string name;
    std::vector<std::string> flags;
    std::string args;
    std::string kind;
  };
  // The logged kind comes from the flag and the file name. "-v" logs mihomo even for a file named
  // xray-core. "version" logs Xray only for xray-core and sing-box otherwise, including for a file
  // named Xray.
  const std::vector<Row> rows = {
      {"xray-core", {"-v"}, "-v\n", "mihomo"},
      {"xray-core", {"version"}, "version\n", "Xray"},
      {"sing-box", {"version"}, "version\n", "sing-box"},
      {"Xray", {"version"}, "version\n", "sing-box"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " " + row.flags[0]);
    const std::string path = script(row.name, "echo 'engine 1.2.3'");
    LogCapture logs;
    EXPECT_EQ(detect_binary_version(path, row.flags), "v1.2.3");
    EXPECT_EQ(args(), row.args);
    EXPECT_TRUE(logs.contains(
        fmt::format("[engine] detect_binary_version: path={}, args=[\"{}\"], 推断引擎类型={}", path,
                    row.flags[0], row.kind)));
    EXPECT_TRUE(logs.contains(
        fmt::format("[engine] detect_binary_version: 解析得到 v1.2.3 (path={})", path)));
  }
}

TEST_F(DetectBinaryVersion, ReadsStandardErrorAndIgnoresTheExitCode) {
  // The version goes to stderr and the script exits 3. The log shows exit=Some(3) with an empty
  // stdout, and the version is still returned.
  const std::string path = script("mihomo", "echo 'Mihomo v1.18.5' >&2\nexit 3");
  LogCapture logs;
  EXPECT_EQ(detect_binary_version_at(path, EngineType::Mihomo), "v1.18.5");
  EXPECT_TRUE(logs.contains(fmt::format(
      "[EngineUpdater] {} 版本输出 (engine=mihomo, exit=Some(3)): stdout=, stderr=Mihomo v1.18.5",
      path)));
}

TEST_F(DetectBinaryVersion, FailuresEndAsNoVersion) {
  struct Row {
    std::string name;
    std::string body;  // empty: no such file
    bool executable;
    std::chrono::milliseconds limit;  // only the sleeper's outcome is its limit
    std::string logged;
  };
  // The other rows end with the script's exit: their limit is only a bound,
  // far above how long a loaded machine takes to start a shell.
  constexpr std::chrono::milliseconds kBound = 10s;
  // The missing row writes no script. The not-executable row is cut to owner_read so the spawn
  // fails. The sleeper outlives its 300ms limit and is logged as a timeout.
  const std::vector<Row> rows = {
      {"missing", "", true, kBound, "[engine] detect_binary_version: 二进制不存在 path="},
      {"silent", "true", true, kBound, "[EngineUpdater] 未能从 "},
      {"not-executable", "echo 1.2.3", false, kBound, "[EngineUpdater] 启动 "},
      {"sleeper", "exec sleep 10", true, 300ms, "超时 (300ms, engine=mihomo)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = (dir_ / row.name).string();
    if (!row.body.empty()) path = script(row.name, row.body);
    if (!row.executable) std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    LogCapture logs;
    EXPECT_EQ(detect_binary_version(path, {"-v"}, row.limit), std::nullopt);
    EXPECT_TRUE(logs.contains(row.logged));
  }
}

TEST_F(DetectBinaryVersion, IgnoresAVersionPastTheOutputCap) {
  // The filler is exactly kVersionOutputMaxBytes long, so the version after it falls past the cap
  // and the result is the empty string. The same echo on its own yields v1.2.3.
  const std::string body =
      fmt::format("head -c {} /dev/zero | tr '\\0' x\necho ' 1.2.3'", kVersionOutputMaxBytes);
  EXPECT_EQ(detect_binary_version_at(script("mihomo", body), EngineType::Mihomo), "");
  EXPECT_EQ(detect_binary_version_at(script("mihomo", "echo ' 1.2.3'"), EngineType::Mihomo),
            "v1.2.3");
}

TEST(DetectBinaryVersionOfEngine, ReadsTheStandInEngine) {
  EXPECT_EQ(detect_binary_version(ENGINE_DOUBLE_PATH, {"-v"}), "v1.19.0");
}

}  // namespace
}  // namespace quelt::engine
