#pragma once
// The configuration file a caller may have written for a start, and its
// ".enc" sibling: every start removes both, so no copy of the document (which
// holds node secrets) stays on disk.

#include <filesystem>
#include <string_view>

namespace quelt::engine {

// Deletes `config_path`, then "{config_path}.enc". A missing file is no
// failure; any other failure is logged at WARN and otherwise ignored.
void remove_generated_config(std::string_view engine, const std::filesystem::path& config_path);

}  // namespace quelt::engine
