#include "engine/tun_helper_script.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace quelt::engine {
namespace {

// Runs as root: PATH is fixed so no caller's PATH picks the programs; the
// log, PID and stop files are refused when symlinked, so a planted link
// cannot make root write or truncate another file; pkill gets an anchored
// pattern and root's uid, so only leftover root engines of this binary match.
constexpr std::string_view kScript =
    "#!/bin/bash\n"
    "export PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
    "export QUELT_EPHEMERAL='1'\n"
    "if [ -t 0 ]; then echo '[helper] stdin is a tty; config must arrive on a pipe (sudo "
    "use_pty?)' >&2; exit 3; fi\n"
    "for f in \"$4\" \"$5\" \"$6\"; do if [ -L \"$f\" ]; then echo \"[helper] refusing "
    "symlinked file: $f\" >&2; exit 4; fi; done\n"
    "exec 3<&0\n"
    "pkill -u 0 -f -- \"$7\" 2>/dev/null; sleep 0.3 2>/dev/null || sleep 1\n"
    "\"$1\" -f \"$2\" -d \"$3\" <&3 3<&- >> \"$4\" 2>&1 &\n"
    "EPID=$!\n"
    "exec 3<&-\n"
    "echo $EPID > \"$5\"\n"
    "(N=0; while kill -0 $EPID 2>/dev/null; do\n"
    "[ -f \"$6\" ] && { kill $EPID 2>/dev/null; sleep 0.2 2>/dev/null || sleep 1; kill -9 $EPID "
    "2>/dev/null; rm -f \"$6\"; exit 0; }\n"
    "N=$((N+1)); if [ $N -ge 50 ]; then N=0; SZ=$(wc -c < \"$4\" 2>/dev/null || echo 0); "
    "[ ! -L \"$4\" ] && [ $((SZ)) -gt 16777216 ] && : > \"$4\"; fi\n"
    "sleep 0.2 2>/dev/null || sleep 1\n"
    "done) </dev/null >/dev/null 2>&1 &\n";

constexpr mode_t kScriptMode = 0700;

// The store writer creates its temporary file owner read/write only; the
// script must also be executable. The pending file's own descriptor is
// changed, so no path is reopened.
fs::Result<void> make_executable(const fs::AtomicFile& file) {
  if (::fchmod(file.fd(), kScriptMode) != 0) {
    return std::unexpected(fs::Error::from_errno("fchmod", file.target().string(), errno));
  }
  return {};
}

}  // namespace

std::string build_tun_helper_script() { return std::string(kScript); }

std::filesystem::path tun_helper_script_path(const std::filesystem::path& data_dir) {
  return data_dir / kTunHelperScriptName;
}

fs::Result<std::filesystem::path> write_tun_helper_script(const std::filesystem::path& data_dir) {
  std::filesystem::path path = tun_helper_script_path(data_dir);
  auto file = fs::AtomicFile::create(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write(kScript); !written) return std::unexpected(written.error());
  if (auto mode = make_executable(*file); !mode) return std::unexpected(mode.error());
  if (auto committed = file->commit(); !committed) return std::unexpected(committed.error());
  return path;
}

std::expected<void, EngineError> helper_write_error(
    const fs::Result<std::filesystem::path>& written) {
  if (written) return {};
  return std::unexpected(
      EngineError::start_failed(fmt::format("写入 helper 失败: {}", written.error().message())));
}

}  // namespace quelt::engine
