#pragma once
// One download of a self-update (the package or its signature) into a file,
// with curl or, where only wget is installed, with wget.
//
// Both run within a whole-transfer time limit and a size cap. curl keeps
// them itself; wget has neither, and follows redirects to any scheme, so it
// gets a small redirect limit and the limits are kept from outside: the
// tool is killed when the deadline passes or the file grows past the cap,
// and a file past the cap after a clean exit fails too. Neither tool's
// bytes are trusted: the caller accepts the package only by its signature.
//
// Blocks until the tool ends or is killed; its terminal output (the
// progress bar) reaches the user directly.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quelt::cli {

enum class Downloader { Curl, Wget };

// curl when the shell finds it, else wget, else none.
std::optional<Downloader> available_downloader();

struct DownloadLimits {
  std::chrono::seconds time{};  // for the whole transfer
  std::size_t max_bytes = 0;    // of the file written
};

enum class Progress { Bar, Quiet };

struct UpdateDownload {
  std::string url{};
  std::filesystem::path file{};
  DownloadLimits limits{};
  Progress progress = Progress::Quiet;
};

// The command line of `tool` for the download.
std::vector<std::string> download_command(Downloader tool, const UpdateDownload& download);

// True when the tool exited with 0 within the time limit and left a file of
// at most `max_bytes`.
[[nodiscard]] bool run_download(Downloader tool, const UpdateDownload& download);

}  // namespace quelt::cli
