/*
 * Exercises self_update end to end against a local HTTP server. The update downloads a package and
 * its signature with curl or wget, checks the signature with the configured key and verifier,
 * unpacks the archive in a private work directory and runs the package's install.sh. The fixture
 * packs a real tar.gz and puts recording fake scripts for sudo, tar, curl and pgrep on PATH. It
 * also supplies a verifier that accepts only that archive with kGoodSignature. Tests check the
 * printed messages, the server's requests, the download tools' arguments, files the installer
 * leaves, and that the work directory ends empty on success and on failure.
 */
#include "cli/commands/self_update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"
#include "support/env_guard.h"
#include "support/fake_path.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

using testing::Answer;
using testing::TempDir;

// with_cache_breaker appends nocache=<number>, after "?" or, when a query exists, after "&".
// signature_url also inserts ".sig" before the query. For example, "qc.tar.gz?v=2&x=1" becomes
// "qc.tar.gz.sig?v=2&x=1&nocache=1700000000".
TEST(SelfUpdateUrls, AddTheCacheBreakerAndTheSignatureSuffix) {
  struct Row {
    std::string package;
    std::string archive;
    std::string signature;
  };
  const Row rows[] = {
      {"https://o.example/qc.tar.gz", "https://o.example/qc.tar.gz?nocache=1700000000",
       "https://o.example/qc.tar.gz.sig?nocache=1700000000"},
      {"https://o.example/qc.tar.gz?v=2&x=1",
       "https://o.example/qc.tar.gz?v=2&x=1&nocache=1700000000",
       "https://o.example/qc.tar.gz.sig?v=2&x=1&nocache=1700000000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.package);
    EXPECT_EQ(with_cache_breaker(row.package, 1700000000), row.archive);
    EXPECT_EQ(signature_url(row.package, 1700000000), row.signature);
  }
}

TEST(SelfUpdate, CommandExistsTakesTheNameAsAnArgument) {
  EXPECT_TRUE(command_exists("sh"));
  EXPECT_FALSE(command_exists("no-such-program-here"));
  // The name is looked up as a single program name, so a name containing a shell separator is not
  // found.
  EXPECT_FALSE(command_exists("sh; true"));  // not run as script text
}

// The exact signature text the fixture's verifier accepts, served with a trailing line feed.
constexpr char kGoodSignature[] = "c2lnbmVk";

// A file's text without the line feed a shell command ends it with.
std::string text_line_of(const std::filesystem::path& file) {
  std::string text = testing::read_text_file(file);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A package "qc.tar.gz" whose install.sh leaves a file behind, served with
// its signature by a local server; the signature check accepts exactly that
// archive with kGoodSignature.
class SelfUpdateTest : public ::testing::Test {
 protected:
  SelfUpdateTest() {
    // The installer notes where it ran and whether that directory's parent
    // is private.
    archive_ = pack("pwd > " + (results_ / "cwd").string() + "\nstat -c %a .. > " +
                    (results_ / "parent-mode").string() + "\necho installed > " +
                    (results_ / "installed").string() + "\n");
    // The sudo fake logs its arguments and then runs the rest without elevation.
    fakes_.add_script("sudo", "#!/bin/sh\necho \"sudo $*\" >> " + (results_ / "calls").string() +
                                  "\nexec \"$@\"\n");
    // The tar fake logs each call before running the real tar; unpacked() reads that log.
    fakes_.add_script("tar", "#!/bin/sh\necho tar >> " + (results_ / "calls").string() +
                                 "\nexec /usr/bin/tar \"$@\"\n");
    // The local server speaks plain http: the fake notes the arguments and
    // hands the rest to curl without the https-only restriction.
    fakes_.add_script("curl", "#!/bin/sh\necho \"$*\" >> " + (results_ / "curl").string() +
                                  "\nfor a; do shift\n"
                                  "  if [ \"$a\" = --proto ]; then skip=1; continue; fi\n"
                                  "  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
                                  "  set -- \"$@\" \"$a\"\ndone\nexec /usr/bin/curl \"$@\"\n");
    // Exit status 1 is pgrep's answer for no match, so no running copy is found.
    fakes_.add_script("pgrep", "#!/bin/sh\nexit 1\n");
    serve(Answer::text(200, archive_), Answer::text(200, std::string(kGoodSignature) + "\n"));
  }

  // A package "qc/install.sh" with the script, packed in a directory of its own.
  std::string pack(const std::string& install_script) {
    // Each pack gets a new numbered directory, starting at 1, so a later archive never overwrites
    // an earlier one's files.
    const auto dir = build_ / std::to_string(++packs_);
    std::filesystem::create_directories(dir / "qc");
    testing::write_text_file(dir / "qc/install.sh", install_script);
    // The real tar packs the qc directory, so the archive's entries start with qc/. The run is
    // bounded by 30 seconds.
    auto packed = process::run(
        {"/usr/bin/tar", "czf", (dir / "qc.tar.gz").string(), "-C", dir.string(), "qc"}, {},
        std::chrono::seconds(30));
    EXPECT_TRUE(packed && packed->status.success());
    return testing::read_text_file(dir / "qc.tar.gz");
  }

  void serve(Answer archive, Answer signature) {
    server_.answer("GET", "/pkg/qc.tar.gz", std::move(archive));
    server_.answer("GET", "/pkg/qc.tar.gz.sig", std::move(signature));
  }

  // The verifier checks only the key's length, 32 bytes, and not its content. It accepts only the
  // current archive_ bytes together with kGoodSignature plus a line feed. archive_ is read at call
  // time, so replacing it changes what is accepted. The stop settings give an empty search and a
  // sleep that returns at once.
  SelfUpdateSettings settings() {
    return {.program_name = "qc",
            .data_dir = data_.path(),
            .signature = {.key = std::vector<std::uint8_t>(32, 7),
                          .verify =
                              [this](std::string_view archive, std::string_view signature,
                                     std::span<const std::uint8_t> key) {
                                return key.size() == 32 && archive == archive_ &&
                                       signature == std::string(kGoodSignature) + "\n";
                              }},
            .work_parent = work_.path(),
            .stop = {.search = {}, .sleep = [](std::chrono::milliseconds) {}}};
  }

  struct Printed {
    std::string out;
    std::string err;
  };
  // Captures stdout and stderr around a single self_update call.
  Printed update(const std::string& url, const SelfUpdateSettings& with) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    self_update(url, with);
    Printed printed;
    printed.out = ::testing::internal::GetCapturedStdout();
    printed.err = ::testing::internal::GetCapturedStderr();
    return printed;
  }
  Printed update(const std::string& url) { return update(url, settings()); }

  bool installed() const { return std::filesystem::exists(results_ / "installed"); }
  // True once any logged call contains "tar". Both the tar fake and a sudo call naming tar would
  // write such a line.
  bool unpacked() const {
    return std::filesystem::exists(results_ / "calls") &&
           testing::read_text_file(results_ / "calls").find("tar") != std::string::npos;
  }
  // Anything left under the work parent means the update did not clean up after itself.
  bool work_left() const { return !std::filesystem::is_empty(work_.path()); }

  // PATH holds the fakes alone: no curl, the shell tools the update and the
  // installer use, and, with Wget::Present, a wget that notes its
  // arguments and hands them to the real one.
  enum class Wget { Present, Missing };
  // The curl fake is deleted first, so no curl remains. The tar and sudo fakes stay, and the real
  // sh, bash, stat and gzip are linked in from /usr/bin or /bin. PATH is then set through an
  // EnvGuard held in the fixture.
  void only_fakes_on_path(Wget wget) {
    std::filesystem::remove(fakes_.dir() / "curl");
    if (wget == Wget::Present) {
      fakes_.add_script("wget", "#!/bin/sh\necho \"$*\" >> " + (results_ / "wget").string() +
                                    "\nexec /usr/bin/wget \"$@\"\n");
    }
    for (const auto* tool : {"sh", "bash", "stat", "gzip"}) {
      const auto real = process::find_in_path(tool, "/usr/bin:/bin");
      ASSERT_TRUE(real) << tool;
      std::filesystem::create_symlink(*real, fakes_.dir() / tool);
    }
    only_fakes_.emplace("PATH", fakes_.dir().string());
  }

  TempDir build_, results_, work_, data_;
  testing::FakePath fakes_;
  std::optional<testing::EnvGuard> only_fakes_;
  // A no_proxy of "*", in both cases, keeps requests to the local server away from any proxy set
  // in the environment.
  testing::EnvGuard no_proxy_{"no_proxy", "*"};
  testing::EnvGuard no_proxy_upper_{"NO_PROXY", "*"};
  // wget reads no "*" in no_proxy.
  testing::EnvGuard http_proxy_{"http_proxy", std::nullopt};
  testing::HttpServer server_;
  std::string archive_;
  int packs_ = 0;
};

TEST_F(SelfUpdateTest, AGoodSignatureInstallsThePackage) {
  // The URL already has v=9. Both requests must keep it first and then add the same nocache value.
  const auto printed = update(server_.url("/pkg/qc.tar.gz?v=9"));
  EXPECT_EQ(printed.out,
            "\n  更新 qc\n\n  当前版本: v2.3.7\n\n"
            "  下载中...\n  ✅ 下载完成\n  校验签名...\n  ✅ 签名校验通过\n  解压中...\n  安装中...\n"
            "\n  ✅ 更新完成！请重新运行 qc\n\n");
  EXPECT_TRUE(installed());
  EXPECT_FALSE(work_left());
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/pkg/qc.tar.gz");
  EXPECT_EQ(requests[1].path, "/pkg/qc.tar.gz.sig");
  for (const auto& request : requests) {
    EXPECT_TRUE(request.query.starts_with("v=9&nocache=")) << request.query;
  }
  EXPECT_EQ(requests[0].query, requests[1].query);  // one timestamp for both

  const auto curl_calls = testing::read_text_file(results_ / "curl");
  // The archive download allows 1800 seconds and 1073741824 bytes (2^30). The signature download
  // allows 60 seconds and 65536 bytes. Both ask for https only, which the fake curl strips before
  // running the real one.
  for (const auto* limits : {"-fL --progress-bar --proto =https -g --max-time 1800 "
                             "--max-filesize 1073741824 -o ",
                             "\n-fsSL --proto =https -g --max-time 60 --max-filesize 65536 -o "}) {
    EXPECT_NE(curl_calls.find(limits), std::string::npos) << curl_calls;
  }
  // The installer ran inside the package, in the private work directory.
  const std::filesystem::path ran_in = text_line_of(results_ / "cwd");
  EXPECT_EQ(ran_in.filename(), "qc");
  // The installer ran in <work>/<subdir>/qc, and the subdir's mode is 700, so only its owner can
  // enter it.
  EXPECT_EQ(ran_in.parent_path().parent_path(), work_.path());
  EXPECT_EQ(text_line_of(results_ / "parent-mode"), "700");
}

TEST_F(SelfUpdateTest, UnpacksTheCheckedBytesNotTheFileAfterTheCheck) {
  // The replacement package's installer would leave a "swapped" file in the results, so that file
  // must never appear.
  const std::string swapped = pack("echo swapped > " + (results_ / "swapped").string() + "\n");
  auto with = settings();
  // Before delegating to the original verifier, the hook overwrites qc.tar.gz in every entry of
  // the work directory with the replacement package. The original still installs, so what gets
  // unpacked is the checked bytes, not the file on disk after the check.
  with.signature.verify = [this, &swapped, check = with.signature.verify](
                              std::string_view archive, std::string_view signature,
                              std::span<const std::uint8_t> key) {
    for (const auto& work : std::filesystem::directory_iterator(work_.path())) {
      testing::write_text_file(work.path() / "qc.tar.gz", swapped);
    }
    return check(archive, signature, key);
  };
  const auto printed = update(server_.url("/pkg/qc.tar.gz"), with);
  EXPECT_TRUE(installed()) << printed.err;
  EXPECT_FALSE(std::filesystem::exists(results_ / "swapped"));
}

// The same update with curl, and with wget where only it is installed.
class SelfUpdateByToolTest : public SelfUpdateTest,
                             public ::testing::WithParamInterface<Downloader> {
 protected:
  SelfUpdateByToolTest() {
    // For the Wget case, PATH holds only the fakes plus a recording wget. The Curl case keeps the
    // fixture's default curl fake.
    if (GetParam() == Downloader::Wget) only_fakes_on_path(Wget::Present);
  }
};

INSTANTIATE_TEST_SUITE_P(Tools, SelfUpdateByToolTest,
                         ::testing::Values(Downloader::Curl, Downloader::Wget),
                         [](const auto& tool) {
                           return tool.param == Downloader::Curl ? "Curl" : "Wget";
                         });

TEST_P(SelfUpdateByToolTest, FailuresStopBeforeAnythingIsUnpacked) {
  struct Row {
    std::string name;
    std::string url_path;
    Answer archive;
    Answer signature;
    std::string error;
  };
  // The rows cover a signature the verifier rejects, a missing signature file, an empty archive
  // and a refused archive download. Each row's error must end stderr.
  const Row rows[] = {
      {"bad signature", "/pkg/qc.tar.gz", Answer::text(200, archive_),
       Answer::text(200, "Zm9yZ2Vk\n"),
       "  ❌ 更新包签名校验失败，拒绝安装\n     "
       "包可能被篡改或下载源被劫持。请从官方渠道确认后重试。\n"},
      {"no signature", "/pkg/qc.tar.gz", Answer::text(200, archive_), Answer::text(404, "no"),
       "  ❌ 更新包签名文件下载失败（qc.tar.gz.sig）\n"
       "     无签名不安装：更新源可能未上传 .sig，或响应异常。请联系发行方。\n"},
      {"empty archive", "/pkg/qc.tar.gz", Answer::text(200, ""), Answer::text(200, kGoodSignature),
       "  ❌ 下载产物为空，可能 OSS 故障\n"},
      {"download refused", "/pkg/qc.tar.gz", Answer::text(500, "down"),
       Answer::text(200, kGoodSignature), "  ❌ 下载失败\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    serve(row.archive, row.signature);
    const auto printed = update(server_.url(row.url_path));
    EXPECT_TRUE(printed.err.ends_with(row.error)) << printed.err;
    // The calls log persists across rows, so this also shows that no earlier row unpacked
    // anything.
    EXPECT_FALSE(unpacked());
    EXPECT_FALSE(installed());
    EXPECT_FALSE(work_left());
  }
}

TEST_F(SelfUpdateTest, OnlyHttpUrlsAreDownloaded) {
  // A file URL ends in the generic download error, and nothing is unpacked.
  const auto printed = update("file://" + (build_ / "qc.tar.gz").string());
  EXPECT_TRUE(printed.err.ends_with("  ❌ 下载失败\n")) << printed.err;
  EXPECT_FALSE(unpacked());
  EXPECT_FALSE(work_left());
}

TEST_P(SelfUpdateByToolTest, DownloadsAreCutAtTheirLimits) {
  struct Row {
    std::string name;
    Answer archive;
    DownloadLimits limits;
  };
  // An answer that repeats one chunk forever, pausing between chunks.
  const auto endless = [](std::size_t chunk_bytes, std::chrono::milliseconds pause) {
    Answer answer;
    answer.chunks = {std::string(chunk_bytes, 'x')};
    answer.chunk_delay = pause;
    answer.repeat = true;
    return answer;
  };
  // The first body, 16 bytes every 20 ms (about 800 bytes a second), hits the 1-second limit long
  // before 1 GiB. The second, 16 KiB every 2 ms, passes 64 KiB on its fifth chunk. The third is a
  // complete 4096-byte body against a 1024-byte cap.
  const Row rows[] = {
      {"a body that never ends",
       endless(16, std::chrono::milliseconds(20)),
       {.time = std::chrono::seconds(1), .max_bytes = std::size_t{1} << 30}},
      {"a body that grows past the cap",
       endless(16 * 1024, std::chrono::milliseconds(2)),
       {.time = std::chrono::minutes(30), .max_bytes = 64 * 1024}},
      {"a whole body past the cap",
       Answer::text(200, std::string(4096, 'x')),
       {.time = std::chrono::minutes(30), .max_bytes = 1024}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    serve(row.archive, Answer::text(200, kGoodSignature));
    auto with = settings();
    // archive_limits replaces the time and size bounds of the archive download for this row.
    with.archive_limits = row.limits;
    const auto printed = update(server_.url("/pkg/qc.tar.gz"), with);
    EXPECT_TRUE(printed.err.ends_with("  ❌ 下载失败\n")) << printed.err;
    // The download-complete message must be absent, so a cut download is never reported as
    // finished.
    EXPECT_EQ(printed.out.find("下载完成"), std::string::npos);
    EXPECT_FALSE(unpacked());
    EXPECT_FALSE(work_left());
  }
}

TEST_F(SelfUpdateTest, WithOnlyWgetBothDownloadsGoThroughIt) {
  only_fakes_on_path(Wget::Present);
  const auto printed = update(server_.url("/pkg/qc.tar.gz"));
  EXPECT_TRUE(
      printed.out.ends_with("  ✅ 签名校验通过\n  解压中...\n  安装中...\n"
                            "\n  ✅ 更新完成！请重新运行 qc\n\n"))
      << printed.out << printed.err;
  EXPECT_TRUE(installed());
  EXPECT_FALSE(work_left());
  ASSERT_EQ(server_.requests().size(), 2u);
  const auto wget_calls = testing::read_text_file(results_ / "wget");
  // The -O target starts with <work>/qc-update- and ends in /qc.tar.gz, and the URL with its
  // nocache parameter follows it.
  const auto archive_call =
      "-q --show-progress --max-redirect=5 -O " + (work_.path() / "qc-update-").string();
  EXPECT_TRUE(wget_calls.starts_with(archive_call)) << wget_calls;
  EXPECT_NE(wget_calls.find("/qc.tar.gz " + server_.url("/pkg/qc.tar.gz?nocache=")),
            std::string::npos)
      << wget_calls;
  // The signature call has no progress bar and appears on a later line of the wget log.
  EXPECT_NE(wget_calls.find("\n-q --max-redirect=5 -O "), std::string::npos) << wget_calls;
  EXPECT_NE(wget_calls.find("/qc.tar.gz.sig " + server_.url("/pkg/qc.tar.gz.sig?nocache=")),
            std::string::npos)
      << wget_calls;
}

TEST_F(SelfUpdateTest, WithNeitherCurlNorWgetNothingIsFetched) {
  only_fakes_on_path(Wget::Missing);
  const auto printed = update(server_.url("/pkg/qc.tar.gz"));
  // The tool check comes before any request and leaves nothing in the work directory.
  EXPECT_EQ(printed.err, "  ❌ 需要 curl 或 wget\n");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(work_left());
}

TEST_F(SelfUpdateTest, WithoutAKeyNothingIsFetched) {
  auto without_key = settings();
  // An empty key disables the update before any download.
  without_key.signature.key.clear();
  const auto printed = update(server_.url("/pkg/qc.tar.gz"), without_key);
  EXPECT_EQ(printed.err,
            "  ❌ 本构建未注入更新验签公钥，自更新已禁用\n"
            "     请从官方渠道手动下载新版 tar.gz 并执行 install.sh\n");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(work_left());
}

TEST_F(SelfUpdateTest, APackageWithoutItsDirectoryIsRefusedAfterUnpacking) {
  // This archive's top directory is "other", not "qc". archive_ is replaced, so the verifier
  // accepts it and the refusal can only come after unpacking.
  std::filesystem::create_directories(build_ / "odd/other");
  testing::write_text_file(build_ / "odd/other/install.sh", "exit 0\n");
  auto packed = process::run({"/usr/bin/tar", "czf", (build_ / "odd.tar.gz").string(), "-C",
                              (build_ / "odd").string(), "other"},
                             {}, std::chrono::seconds(30));
  ASSERT_TRUE(packed && packed->status.success());
  archive_ = testing::read_text_file(build_ / "odd.tar.gz");
  serve(Answer::text(200, archive_), Answer::text(200, std::string(kGoodSignature) + "\n"));
  const auto printed = update(server_.url("/pkg/qc.tar.gz"));
  EXPECT_TRUE(printed.err.ends_with("  ❌ 包结构异常，找不到 qc/install.sh\n")) << printed.err;
  EXPECT_FALSE(installed());
  EXPECT_FALSE(work_left());
}

}  // namespace
}  // namespace quelt::cli
