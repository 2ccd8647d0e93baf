/*
 * Maps an engine directory to its parent, so shared files land in one data root.
 */
#include "core/data_root.h"

#include <optional>

#include "foundation/file_names.h"

namespace quelt {

std::string resolve_data_root(std::string_view path) {
  const std::optional<std::string_view> parent = engine_dir_parent(path);
  return std::string(parent ? *parent : path);
}

}  // namespace quelt
