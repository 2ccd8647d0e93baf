#pragma once
// A program given file capabilities with setcap, as users give mihomo low
// ports or TUN without sudo. Such a program may not be inspected (its
// /proc/PID/fd links, /proc/PID/exe) even by its own account. Needs root
// and setcap (libcap2-bin) and a file system with extended attributes;
// tests skip with the reason otherwise.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quelt::testing {

// Copies `program` to `copy` (mode 0755) and gives the copy `capabilities`
// in setcap's text form ("cap_net_bind_service+ep"); the reason when that
// cannot be done here.
std::expected<void, std::string> copy_with_capabilities(const std::filesystem::path& program,
                                                        const std::filesystem::path& copy,
                                                        std::string_view capabilities);

}  // namespace quelt::testing
