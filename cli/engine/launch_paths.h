#pragma once
// Where the program finds itself and its data: the program name is the file
// name of argument 0 (a copy started as ./tools/qc is "qc"), and the data
// directory is "{home}/.{program name}".
//
// Plain C library code: the front executable answers `proxy-port` with these
// before anything else is loaded (main.cc), and the program proper takes its
// names from the same functions. Thread-safe apart from reading HOME.

#include <cstddef>

namespace quelt::cli {

inline constexpr char kDefaultProgramName[] = "quelt-cli";
// The program proper: a private shared library beside the executable, loaded
// by absolute path for every command but `proxy-port`.
inline constexpr char kProgramLibraryName[] = "quelt-cli-program.so";
// The engine's directory in the data directory, where its launch records lie.
inline constexpr char kEngineDirName[] = "mihomo";
// Room for every path built here, the terminating NUL included.
inline constexpr std::size_t kPathCapacity = 4096;

// Writes the program name of `argv0` (may be null) into `out`: the last path
// component, trailing "/" and "." components ignored; "quelt-cli" when there
// is none, when it is "..", or when it does not fit.
void program_name_of(const char* argv0, char (&out)[kPathCapacity]);

// $HOME when set and valid UTF-8 (an empty value included), else "/root".
const char* home_from_environment();

// Writes "{home}/.{program name}" into `out`; false (and `out` empty) when it
// does not fit.
bool data_dir_of(const char* home, const char* argv0, char (&out)[kPathCapacity]);

// Writes "{dir}/{name}" into `out`; false (and `out` empty) when it does not
// fit.
bool join_path(const char* dir, const char* name, char (&out)[kPathCapacity]);

}  // namespace quelt::cli
