#pragma once
// The data root: the directory that holds the core's shared state files
// (caches, stores, preferences). The core may be handed either that
// directory or one of the engine directories "mihomo", "xray" and
// "sing-box" directly below it; every file shared between the engines is
// placed through resolve_data_root, so all of them land in one directory
// whichever form the caller gave.
//
// Pure; any thread may call it.

#include <string>
#include <string_view>

namespace quelt {

// The parent when the last component of `path` (repeated and trailing "/"
// ignored) is exactly "mihomo", "xray" or "sing-box" ("/d/mihomo/" -> "/d",
// "/mihomo" -> "/", "mihomo" -> ""); `path` unchanged otherwise. The empty
// root means the current directory: join file names to it as paths
// (std::filesystem::path's "/"), not by pasting text with a "/".
[[nodiscard]] std::string resolve_data_root(std::string_view path);

}  // namespace quelt
