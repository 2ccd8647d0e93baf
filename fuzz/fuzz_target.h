#pragma once
// The fuzz targets live in one program, which runs the target it is called
// as: build-check/fuzz/NAME is a link to it. The targets share nearly all
// their code, and one program is compiled and linked once where a program
// per target cost the sanitizer build minutes.
//
// A target file defines its entry with
//   QUELT_FUZZ_TARGET(engine_secret_fuzz) { ... return 0; }
// where `data` and `size` are the input. Its helpers go in the namespace of
// the same name, quelt::fuzz::engine_secret_fuzz, so that target files
// compiled as one batch never clash.

#include <cstddef>
#include <cstdint>

namespace quelt::fuzz {

using TargetEntry = int (*)(const std::uint8_t* data, std::size_t size);

// Makes `entry` the target called `name`; returns true, for a static
// initialiser to hold.
bool register_target(const char* name, TargetEntry entry);

}  // namespace quelt::fuzz

#define QUELT_FUZZ_TARGET(name)                                                \
  namespace quelt::fuzz::name {                                                \
  int run(const std::uint8_t* data, std::size_t size);                         \
  [[maybe_unused]] const bool registered = register_target(#name, &run);       \
  }                                                                            \
  int quelt::fuzz::name::run(const std::uint8_t* data, std::size_t size)
