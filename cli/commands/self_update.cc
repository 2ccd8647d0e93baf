/*
 * Runs the update pipeline in a fixed order: check key and tools, download archive, download
 * signature, verify, unpack from memory, stop engine, install. Each step either reports a failure
 * and returns, or passes to the next. WorkDirectory ties the private download directory to the
 * function's scope, so every early return removes it. The archive bytes read for verification are
 * the same ones handed to tar.
 */
#include "cli/commands/self_update.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "cli/core_start.h"
#include "cli/terminal/console_output.h"
#include "platform/ascii_text.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace quelt::cli {
namespace {

// Upper bound for the shell's command lookup, so a hung sh cannot stall the update.
constexpr std::chrono::seconds kCommandCheckLimit{10};

// Removes the work directory on every way out.
class WorkDirectory {
 public:
  explicit WorkDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;
  // Removal also runs on destruction, so the explicit remove() before reporting and this later
  // call both run. A second remove_all of a missing path only sets the ignored error.
  ~WorkDirectory() { remove(); }
  const std::filesystem::path& path() const { return path_; }
  void remove() {
    std::error_code ignored;
    // An empty path, used when mkdtemp failed, deletes nothing.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::filesystem::path path_;
};

// A private directory "{parent}/{program}-update-XXXXXX" (mode 0700), so no
// other user can plant the installer that sudo runs.
std::optional<std::filesystem::path> make_work_directory(const std::filesystem::path& parent,
                                                         const std::string& program) {
  std::string pattern = (parent / (program + "-update-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700; on failure
  // there is no directory to use.
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return std::filesystem::path(pattern);
}

bool is_http_url(std::string_view url) {
  const auto lower = ascii::lower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

bool runs_successfully(const std::vector<std::string>& argv,
                       const process::SpawnOptions& options = {}) {
  auto child = process::spawn(argv, options);
  if (!child) return false;
  auto status = child->wait();
  // Both a failed wait and a non-zero exit count as failure.
  return status && status->success();
}

// Unpacks the archive bytes that passed the signature check, fed to tar on
// its standard input: the file on disk is not read again after the check.
bool unpack(std::string_view archive, const std::filesystem::path& into) {
  auto child = process::spawn({"tar", "xzf", "-", "-C", into.string()},
                              {.stdin_mode = process::Stdio::pipe()});
  if (!child) return false;
  // The exit status is collected even when feeding fails, and both must succeed.
  const bool fed = child->write_stdin(archive).has_value();
  auto status = child->wait();
  return fed && status && status->success();
}

std::int64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock before the epoch gives 0 rather than a negative value.
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace

std::string with_cache_breaker(std::string_view url, std::int64_t unix_seconds) {
  // Example: "a.tar.gz" at 100 gives "a.tar.gz?nocache=100"; "a.tar.gz?t=1" gives
  // "a.tar.gz?t=1&nocache=100".
  const char joiner = url.find('?') == std::string_view::npos ? '?' : '&';
  return fmt::format("{}{}nocache={}", url, joiner, unix_seconds);
}

std::string signature_url(std::string_view package_url, std::int64_t unix_seconds) {
  std::string url(package_url);
  // npos clamps to the size, so without a query ".sig" is appended. "p.tar.gz?t=1" becomes
  // "p.tar.gz.sig?t=1" before the cache breaker.
  url.insert(std::min(url.find('?'), url.size()), ".sig");
  return with_cache_breaker(url, unix_seconds);
}

bool command_exists(std::string_view name) {
  // The second "sh" becomes $0 and the name $1, so the name is quoted data to the script, never
  // parsed as shell code.
  auto result =
      process::run({"sh", "-c", "command -v \"$1\" >/dev/null 2>&1", "sh", std::string(name)},
                   {.stdin_mode = process::Stdio::null()}, kCommandCheckLimit);
  return result && result->status.success();
}

void self_update(std::string_view package_url, const SelfUpdateSettings& settings) {
  const std::string& program = settings.program_name;
  print_out(fmt::format("\n  更新 {}\n\n  当前版本: v{}\n\n", program, kClientVersion));
  // Without a 32-byte Ed25519 key, no download is even attempted.
  if (settings.signature.key.size() != 32) {
    print_err(
        "  ❌ 本构建未注入更新验签公钥，自更新已禁用\n"
        "     请从官方渠道手动下载新版 tar.gz 并执行 install.sh\n");
    return;
  }
  const auto downloader = available_downloader();
  if (!downloader) {
    print_err("  ❌ 需要 curl 或 wget\n");
    return;
  }
  if (!command_exists("tar")) {
    print_err("  ❌ 需要 tar\n");
    return;
  }

  const auto made = make_work_directory(settings.work_parent, program);
  // A failed mkdtemp still yields a guard with an empty path; the download condition below then
  // fails on `made`.
  WorkDirectory work(made.value_or(std::filesystem::path()));
  const auto archive = work.path() / (program + ".tar.gz");
  const auto signature = std::filesystem::path(archive.string() + ".sig");
  // One timestamp serves both cache breakers, so archive and signature are fetched with the same
  // query value.
  const auto now = unix_seconds_now();

  print_out("  下载中...\n");
  std::fflush(stdout);
  const std::string url = with_cache_breaker(package_url, now);
  // Only http and https package URLs are downloaded; anything else reports a download failure.
  const bool downloaded = made && is_http_url(package_url) &&
                          run_download(*downloader, {.url = url,
                                                     .file = archive,
                                                     .limits = settings.archive_limits,
                                                     .progress = Progress::Bar});
  if (!downloaded) {
    print_err("  ❌ 下载失败\n");
    return;
  }
  const auto size = fs::file_size(archive);
  // An unreadable size and a zero-byte archive are both treated as an empty download.
  if (!size || *size == 0) {
    print_err("  ❌ 下载产物为空，可能 OSS 故障\n");
    return;
  }
  print_out("  ✅ 下载完成\n");
  std::fflush(stdout);

  if (!run_download(*downloader, {.url = signature_url(package_url, now),
                                  .file = signature,
                                  .limits = settings.signature_limits})) {
    print_err(
        fmt::format("  ❌ 更新包签名文件下载失败（{}.tar.gz.sig）\n"
                    "     无签名不安装：更新源可能未上传 .sig，或响应异常。请联系发行方。\n",
                    program));
    return;
  }

  print_out("  校验签名...\n");
  const auto archive_bytes = fs::read_file(archive, settings.archive_limits.max_bytes);
  const auto signature_text = fs::read_file(signature, settings.signature_limits.max_bytes);
  // Missing reads, a missing verify routine or a failed check all refuse installation the same
  // way.
  if (!archive_bytes || !signature_text || !settings.signature.verify ||
      !settings.signature.verify(*archive_bytes, *signature_text, settings.signature.key)) {
    print_err(
        "  ❌ 更新包签名校验失败，拒绝安装\n"
        "     包可能被篡改或下载源被劫持。请从官方渠道确认后重试。\n");
    return;
  }
  print_out("  ✅ 签名校验通过\n");

  print_out("  解压中...\n");
  std::fflush(stdout);
  // The bytes handed to tar are the in-memory copy just verified, not the file on disk.
  if (!unpack(*archive_bytes, work.path())) {
    print_err("  ❌ 解压失败，包可能损坏\n");
    return;
  }
  const auto package_dir = work.path() / program;
  const auto installer = package_dir / "install.sh";
  if (!fs::exists(installer)) {
    print_err(fmt::format("  ❌ 包结构异常，找不到 {}/install.sh\n", program));
    return;
  }

  // A failed engine stop only warns with the manual kill command; installation still proceeds.
  if (auto stopped = stop_background_engine(settings.data_dir, settings.stop); !stopped) {
    print_err(fmt::format(
        "  ⚠️  引擎进程未能停止，若安装报 text file busy 请先执行: {}\n",
        stopped.error().manual_kill_command));
  }

  print_out("  安装中...\n");
  std::fflush(stdout);
  // Run from inside the package, in the private work directory: whatever
  // the installer reaches by a relative path is the package's, never a file
  // in the directory the user happened to start the update from.
  const bool installed =
      runs_successfully({"sudo", "bash", installer.string()}, {.working_dir = package_dir});
  // The directory is removed before the outcome is printed, whether or not the installer
  // succeeded.
  work.remove();
  if (installed) {
    print_out(fmt::format("\n  ✅ 更新完成！请重新运行 {}\n\n", program));
  } else {
    print_err(
        "\n  ❌ 安装失败：install.sh 未成功执行（sudo 被拒 / 磁盘不足 / 权限不足等）。\n"
        "     引擎已停止且二进制可能未更新，请重新运行更新或手动执行 install.sh。\n\n");
  }
}

}  // namespace quelt::cli
