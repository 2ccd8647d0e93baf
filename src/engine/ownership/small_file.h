#pragma once
// Reading a small file whole, in plain C library code (the front executable
// loads nothing but the C library: see main.cc). Thread-safe.

#include <sys/stat.h>

#include <cstddef>

namespace quelt::engine {

// Reads at most `capacity` bytes of the regular file at `path` into
// `buffer`; the number read, or -1 when the path cannot be opened, is not a
// regular file (a FIFO or device is refused before any read could block) or
// a read fails, with errno telling which: open(2)'s or read(2)'s error, or
// EINVAL for a file that is not a regular one. A result equal to `capacity`
// means the file may be longer.
// `status`, when given, receives the opened file's status. With
// `Links::Refuse` a symlink at `path` itself cannot be opened.
enum class Links { Follow, Refuse };
long read_small_file(const char* path, char* buffer, std::size_t capacity,
                     struct stat* status = nullptr, Links links = Links::Follow);

}  // namespace quelt::engine
