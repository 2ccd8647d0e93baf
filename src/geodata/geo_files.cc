/*
 * Starts an all-or-nothing replacement of a file; when the temporary already exists, it removes
 * that leftover and retries exactly once.
 */
#include "geodata/geo_files.h"

namespace quelt::geodata {

fs::Result<fs::AtomicFile> start_replacement(const std::filesystem::path& target,
                                             const std::string& temp_name) {
  fs::AtomicFileOptions options{.temp_name = temp_name};
  auto file = fs::AtomicFile::create(target, options);
  if (file || file.error().kind != fs::Error::Kind::AlreadyExists) return file;
  // A bare target name has an empty parent, so the leftover temporary is looked for in ".".
  auto parent = target.parent_path();
  if (auto removed = fs::remove_existing_file((parent.empty() ? "." : parent) / temp_name);
      !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return fs::AtomicFile::create(target, options);
}

}  // namespace quelt::geodata
