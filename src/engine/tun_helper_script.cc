#include "engine/tun_helper_script.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace quelt::engine {
namespace {

// Runs as root. PATH is fixed so no caller's PATH picks the programs.
// Nothing root writes sits at a path the caller names: the log and the PID
// file are created, without following links (noclobber opens them with
// O_EXCL), in a directory root makes for this start under the sticky
// /tmp, readable by the caller's group and writable by root only; its
// path is the script's last line of output. The caller's stop file is
// only ever looked at. The engine program must be a regular executable
// owned by root or the caller and writable by nobody else. The watchdog
// signals only the engine this script started, and only while that PID
// still carries the engine's start time, so a reused PID is never hit; it
// removes the directory once the engine is gone and the stop file seen
// (or a minute has passed).
constexpr std::string_view kScript =
    "#!/bin/bash\n"
    "export PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
    "export QUELT_EPHEMERAL='1'\n"
    "set -C\n"
    "if [ -t 0 ]; then echo '[helper] stdin is a tty; config must arrive on a pipe (sudo "
    "use_pty?)' >&2; exit 3; fi\n"
    "U=${SUDO_UID:-$(id -u)}; G=${SUDO_GID:-$(id -g)}\n"
    "B=$(readlink -e -- \"$1\") && [ -f \"$B\" ] && [ -x \"$B\" ] && O=$(stat -c %u -- \"$B\") "
    "&& M=$(stat -c %a -- \"$B\") && { [ \"$O\" = 0 ] || [ \"$O\" = \"$U\" ]; } && "
    "(( (8#$M & 8#022) == 0 )) || { echo \"[helper] refusing engine program: $1\" >&2; exit 5; }\n"
    "D=$(mktemp -d /tmp/quelt-tun.XXXXXXXXXX) || exit 6\n"
    "L=\"$D/mihomo-tun.log\"; P=\"$D/mihomo.pid\"\n"
    ": > \"$L\" || exit 6\n"
    "st() { local s; s=$(cat \"/proc/$1/stat\" 2>/dev/null) || return 1; s=${s##*)}; "
    "set -- $s; [ \"$1\" != Z ] && echo \"${20}\"; }\n"
    "exec 3<&0\n"
    "\"$B\" -f \"$2\" -d \"$3\" <&3 3<&- >> \"$L\" 2>&1 &\n"
    "EPID=$!\n"
    "exec 3<&-\n"
    "EST=$(st $EPID)\n"
    "echo $EPID > \"$P\" || exit 6\n"
    "chgrp \"$G\" \"$D\" \"$L\" \"$P\" 2>/dev/null; chmod 0640 \"$L\" \"$P\"; chmod 0750 \"$D\"\n"
    "alive() { [ -n \"$EST\" ] && [ \"$(st $EPID)\" = \"$EST\" ]; }\n"
    "(N=0; while alive; do\n"
    "[ -e \"$4\" ] && { kill $EPID 2>/dev/null; sleep 0.2 2>/dev/null || sleep 1; alive && kill -9 "
    "$EPID 2>/dev/null; break; }\n"
    "N=$((N+1)); if [ $N -ge 50 ]; then N=0; SZ=$(wc -c < \"$L\" 2>/dev/null || echo 0); "
    "[ $((SZ)) -gt 16777216 ] && : >| \"$L\"; fi\n"
    "sleep 0.2 2>/dev/null || sleep 1\n"
    "done\n"
    "N=0; while [ ! -e \"$4\" ] && [ $N -lt 300 ]; do N=$((N+1)); sleep 0.2 2>/dev/null || "
    "sleep 1; done\n"
    "rm -rf -- \"$D\") </dev/null >/dev/null 2>&1 &\n"
    "echo \"$D\"\n";

constexpr mode_t kScriptMode = 0700;
constexpr std::uint32_t kWritableByOthers = 0022;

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

std::expected<void, std::string> check_tun_helper_script(const std::filesystem::path& path,
                                                         std::uint32_t owner) {
  // Another account able to write the directory could swap the script.
  auto dir = fs::path_status(path.parent_path(), fs::FollowSymlinks::No);
  if (!dir || dir->type != fs::DirEntry::Type::Directory || dir->owner != owner ||
      (dir->permissions & kWritableByOthers) != 0) {
    return std::unexpected(fmt::format("{} 不是本用户的私有目录", path.parent_path().string()));
  }
  auto status = fs::path_status(path, fs::FollowSymlinks::No);
  if (!status) return std::unexpected(status.error().message());
  if (status->type != fs::DirEntry::Type::File || status->owner != owner ||
      status->permissions != kScriptMode) {
    return std::unexpected(fmt::format("{} 不是本用户 0700 的普通文件", path.string()));
  }
  auto text = fs::read_file(path, kScript.size() + 1, fs::FollowSymlinks::No);
  if (!text || *text != kScript) {
    return std::unexpected(fmt::format("{} 内容不符", path.string()));
  }
  return {};
}

std::expected<void, std::string> check_engine_program(const std::filesystem::path& binary,
                                                      std::uint32_t invoking_uid) {
  auto status = fs::path_status(binary, fs::FollowSymlinks::Yes);
  const bool sound = status && status->type == fs::DirEntry::Type::File &&
                     fs::is_executable_file(binary) &&
                     (status->owner == 0 || status->owner == invoking_uid) &&
                     (status->permissions & kWritableByOthers) == 0;
  if (sound) return {};
  return std::unexpected(fmt::format(
      "引擎程序 {} 须为 root 或当前用户所有、组与其他用户不可写的可执行文件，拒绝以 root 运行",
      binary.string()));
}

std::expected<void, EngineError> helper_write_error(
    const fs::Result<std::filesystem::path>& written) {
  if (written) return {};
  return std::unexpected(
      EngineError::start_failed(fmt::format("写入 helper 失败: {}", written.error().message())));
}

}  // namespace quelt::engine
