#include "cli/commands/update_download.h"

#include <algorithm>

#include "cli/commands/self_update.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace quelt::cli {
namespace {

// How often a running download's file is measured against the cap.
constexpr std::chrono::milliseconds kWatchInterval{200};
// A real package sits at its first address or one hop away.
constexpr int kMaxWgetRedirects = 5;

// curl over https only (redirects included), the URL taken as it is (no
// globbing), within the time and the size limit.
std::vector<std::string> curl_command(const UpdateDownload& download) {
  std::vector<std::string> argv{"curl"};
  if (download.progress == Progress::Bar) {
    argv.insert(argv.end(), {"-fL", "--progress-bar"});
  } else {
    argv.emplace_back("-fsSL");
  }
  argv.insert(argv.end(), {"--proto", "=https", "-g", "--max-time",
                           std::to_string(download.limits.time.count()), "--max-filesize",
                           std::to_string(download.limits.max_bytes), "-o", download.file.string(),
                           download.url});
  return argv;
}

std::vector<std::string> wget_command(const UpdateDownload& download) {
  std::vector<std::string> argv{"wget", "-q"};
  if (download.progress == Progress::Bar) argv.emplace_back("--show-progress");
  argv.insert(argv.end(), {"--max-redirect=" + std::to_string(kMaxWgetRedirects), "-O",
                           download.file.string(), download.url});
  return argv;
}

// A file not written yet counts as empty.
bool grown_past(const std::filesystem::path& file, std::size_t max_bytes) {
  const auto size = fs::file_size(file);
  return size && *size > max_bytes;
}

}  // namespace

std::optional<Downloader> available_downloader() {
  if (command_exists("curl")) return Downloader::Curl;
  if (command_exists("wget")) return Downloader::Wget;
  return std::nullopt;
}

std::vector<std::string> download_command(Downloader tool, const UpdateDownload& download) {
  return tool == Downloader::Curl ? curl_command(download) : wget_command(download);
}

bool run_download(Downloader tool, const UpdateDownload& download) {
  auto child = process::spawn(download_command(tool, download));
  if (!child) return false;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + download.limits.time;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto ended = child->wait_for(std::clamp(left, std::chrono::milliseconds(0), kWatchInterval));
    if (!ended) return false;
    if (*ended) {
      return (*ended)->success() && !grown_past(download.file, download.limits.max_bytes);
    }
    // Past the deadline or the cap: the child's handle kills and reaps the
    // tool as it goes out of scope.
    if (Clock::now() >= deadline || grown_past(download.file, download.limits.max_bytes)) {
      return false;
    }
  }
}

}  // namespace quelt::cli
